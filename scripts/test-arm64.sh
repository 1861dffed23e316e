#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Optional check, not part of `make test`: builds the band coders and their unit tests for arm64
# with Debian's cross compiler and runs them under qemu-aarch64, on a CPU with SVE2 (every vector
# form Highway builds for arm64) and on one with NEON alone.
#
# The arm64 libraries (Highway, GoogleTest, libjpeg, libpng and what they need) are fetched with
# apt-get into a private sysroot and unpacked there with dpkg -x; this machine's dpkg never hears
# of arm64. The cross compiler and qemu-user are installed when missing.
#
# Usage: scripts/test-arm64.sh [BUILD_DIR]     (default build-arm64; JOBS as for `make test`)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-arm64}")"
jobs="${JOBS:-$(nproc)}"
sysroot="$build/sysroot"
libraries=(libhwy-dev libgtest-dev libjpeg62-turbo-dev libpng-dev)

bash "$root/scripts/install-deps.sh" g++-aarch64-linux-gnu qemu-user

# The sysroot, once: apt-get with its own state and cache in the build directory resolves the
# libraries' dependencies for arm64 and downloads them; each package is unpacked into the sysroot.
if [ ! -f "$sysroot/.complete" ]; then
  state="$build/apt"
  rm -rf "$sysroot" "$state"
  mkdir -p "$state/lists/partial" "$state/cache/archives/partial" "$sysroot"
  touch "$state/status"
  apt=(apt-get -q -o APT::Architecture=arm64 -o APT::Architectures::=arm64
    -o Dir::State="$state" -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status"
    -o Dir::Cache="$state/cache" -o Debug::NoLocking=1)
  "${apt[@]}" update >/dev/null
  "${apt[@]}" install -y --download-only --no-install-recommends "${libraries[@]}" >/dev/null
  for deb in "$state"/cache/archives/*.deb; do
    dpkg -x "$deb" "$sysroot"
  done
  touch "$sysroot/.complete"
fi

cmake -G Ninja -S "$root/tests/coders" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" -DQP_ARM64_SYSROOT="$sysroot" >/dev/null
cmake --build "$build" -j "$jobs"

# qemu's "max" CPU has SVE2: the tests run every form, plain, NEON, SVE and SVE2. On Cortex-A72,
# which has NEON alone, the programs run once more to show that the coder chooses a form this CPU
# has (the test list above names forms that this CPU does not have, so ctest cannot run it here).
echo "== arm64 coder tests on qemu's max CPU"
QEMU_CPU=max ctest --test-dir "$build" -j "$jobs" --output-on-failure
echo "== arm64 coder tests on qemu's cortex-a72 CPU"
failed=0
for program in "$build"/*_test; do
  if output=$(qemu-aarch64 -cpu cortex-a72 -L "$sysroot" "$program" --gtest_brief=1 2>&1); then
    echo "   $(basename "$program"): $(tail -1 <<<"$output")"
  else
    echo "$output"
    failed=1
  fi
done
exit "$failed"
