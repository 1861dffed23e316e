#!/usr/bin/env bash
# Builds a fuzz target with clang (libFuzzer + AddressSanitizer + UBSan) in its own build
# directory and runs it for a bounded time from its seed corpus. Fails when the fuzzer finds a
# crash, a leak, a time-out or runs out of its memory limit.
#
# Usage: scripts/run-fuzz.sh [TARGET] [SECONDS]   (default npa_fuzz, 60; BUILD_DIR overrides
# build-fuzz)
#   npa_fuzz     the printer reply parsers, seeds in fuzz/corpus
#   raster_fuzz  the raster side of a job (page loop, copies, coders), seeds in fuzz/raster-corpus
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:-npa_fuzz}"
seconds="${2:-60}"
build="${BUILD_DIR:-$root/build-fuzz}"

case "$target" in
  npa_fuzz)
    seeds="$root/fuzz/corpus"
    options=(-max_len=4096)
    ;;
  raster_fuzz)
    seeds="$root/fuzz/raster-corpus"
    # libcups allocates a page's row buffer from the header's line length before the filter sees
    # the header, so single allocations may exceed the memory limit without being touched. The
    # job's threads sleep most of the time: four processes share the cores well. The filter's
    # own messages are silenced; the sanitizers' reports still show. Forked runs ignore
    # time-outs and memory exhaustion unless told otherwise.
    options=(-max_len=16384 -malloc_limit_mb=16384 -fork=4 -ignore_timeouts=0 -ignore_ooms=0
      -close_fd_mask=2)
    ;;
  *)
    echo "unknown fuzz target: $target" >&2
    exit 2
    ;;
esac

cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQP_BUILD_FUZZ=ON -DQP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "$target"

# New inputs go to a working corpus in the build directory, never into the source tree; findings
# go to the artifacts directory (the fuzzer's forked runs write them to the working directory).
work="$build/fuzz-corpus/$target"
artifacts="$build/fuzz-artifacts/$target"
mkdir -p "$work" "$artifacts"
cd "$artifacts"
"$build/bin/$target" "$work" "$seeds" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 "${options[@]}" \
  -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$artifacts/"
