#!/usr/bin/env bash
# Builds one fuzz target with clang (libFuzzer + AddressSanitizer + UBSan) in its own build
# directory and runs it for a bounded time from its seed corpus in fuzz/corpus-TARGET.
# Fails when the fuzzer finds a crash, a leak, a time-out or runs out of its memory limit.
#
# Usage: scripts/run-fuzz.sh TARGET [seconds]     (default 60; BUILD_DIR overrides build-fuzz)
# Targets: npa_fuzz (printer reply parsers), coder_fuzz (fast band coders against the reference)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: $0 TARGET [seconds]}"
seconds="${2:-60}"
build="${BUILD_DIR:-$root/build-fuzz}"
seeds="$root/fuzz/corpus-$target"
[ -d "$seeds" ] || { echo "run-fuzz: no seed corpus $seeds" >&2; exit 2; }

cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQP_BUILD_FUZZ=ON -DQP_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "$target"

# New inputs go to a working corpus in the build directory, never into the source tree.
work="$build/fuzz-corpus-$target"
mkdir -p "$work" "$build/fuzz-artifacts"
"$build/bin/$target" "$work" "$seeds" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=4096 \
  -detect_leaks=1 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-"
