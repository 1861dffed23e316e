#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages from a copy of the source tree (the files git knows, as they are
# now, or the whole tree outside a checkout) and leaves the .deb, .buildinfo and .changes files
# in OUTDIR. dpkg-buildpackage writes beside the tree it builds, so the copy keeps its output
# out of the source's parent directory.
#   scripts/build-deb.sh OUTDIR      (DEB_BUILD_OPTIONS is passed on, e.g. "nocheck parallel=8")
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:?usage: build-deb.sh OUTDIR}" && cd "$1" && pwd)"
src="$out/quillpress"

rm -rf "$src" "$out"/*.deb "$out"/*.ddeb "$out"/*.buildinfo "$out"/*.changes
mkdir -p "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    (cd "$root" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
else
  tar -C "$root" --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$src" -xf -
fi

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"
(cd "$src" && dpkg-buildpackage -us -uc -b)
rm -rf "$src"
echo "Packages in $out:"
ls -1 "$out"/*.deb
