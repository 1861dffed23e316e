#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds one fuzz target with clang (libFuzzer + AddressSanitizer + UBSan) in its own build
# directory and runs it for a bounded time from its seed corpus in fuzz/corpus-TARGET.
# Fails when the fuzzer finds a crash, a leak, a time-out or runs out of its memory limit.
#
# Usage: scripts/run-fuzz.sh TARGET [seconds]     (default 60; BUILD_DIR overrides build-fuzz)
# Targets: npa_fuzz (printer reply parsers), coder_fuzz (fast band coders against the reference),
# raster_fuzz (the raster side of a job: page loop, copies, coders, output channel)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: $0 TARGET [seconds]}"
seconds="${2:-60}"
build="${BUILD_DIR:-$root/build-fuzz}"
seeds="$root/fuzz/corpus-$target"
[ -d "$seeds" ] || { echo "run-fuzz: no seed corpus $seeds" >&2; exit 2; }

options=(-max_len=4096)
if [ "$target" = raster_fuzz ]; then
  # libcups allocates a page's row buffer from the header's line length before the filter sees
  # the header, so single allocations may exceed the memory limit without being touched. A job's
  # threads sleep most of the time: four processes share the cores well; forked runs ignore
  # time-outs and memory exhaustion unless told otherwise. The filter's own messages are
  # silenced; the sanitizers' reports still show.
  options=(-max_len=16384 -malloc_limit_mb=16384 -fork=4 -ignore_timeouts=0 -ignore_ooms=0
    -close_fd_mask=2)
fi

cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQP_BUILD_FUZZ=ON -DQP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "$target"

# New inputs go to a working corpus in the build directory, never into the source tree; findings
# go to the artifacts directory, also the working directory (where forked runs write them).
work="$build/fuzz-corpus-$target"
mkdir -p "$work" "$build/fuzz-artifacts"
cd "$build/fuzz-artifacts"
"$build/bin/$target" "$work" "$seeds" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 "${options[@]}" \
  -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-"
