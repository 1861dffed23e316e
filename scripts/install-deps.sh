#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that building, testing and running quillpress need,
# and only those that are missing. Quiet when everything is present. Given package names, installs
# those instead (the tools of an optional check, as scripts/test-arm64.sh does).
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  libgtest-dev libbenchmark-dev
  libcups2-dev libcupsimage2-dev cups-filters cups cups-client libqpdf-dev
  libjpeg62-turbo-dev libpng-dev libhwy-dev
  clang libclang-rt-14-dev
  poppler-utils
  python3 libjpeg-turbo-progs libtasn1-doc gnome-backgrounds webp
  libpappl-dev libqpdf-dev cups-ipp-utils chromium libpam0g-dev libpam-modules iproute2 libavahi-client-dev
  scdoc man-db debhelper dpkg-dev lintian
)
[ $# -gt 0 ] && packages=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "ERROR: these packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
