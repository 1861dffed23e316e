#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `make test`: runs every test step with its whole output in a log file under $BUILD/test-logs/
# and shows what a developer needs: each step's summary, every failure with its output, the
# fuzzer's final figures, and a closing "N passed, N failed" line. Exits 1 when a step failed.
#
# A step is one line in the list at the end of this file:   step KIND "NAME" COMMAND [ARGS...]
#   ctest  shows ctest's summary lines, and the full output of every test that failed
#   fuzz   shows libFuzzer's final figures, and its report when it found something
#   build  shows nothing more when it passes
# A failed step whose failures these do not show shows the last lines of its log instead.
set -uo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
BUILD="${BUILD:-build}"
JOBS="${JOBS:-$(nproc)}"
logs="$BUILD/test-logs"
mkdir -p "$logs"
rm -f "$logs"/*.log

passed=0
failed=0
failed_steps=()
tail_lines=40

# Configures the tree in directory $1 with the CMake options that follow.
cmake_configure() {
  local dir=$1
  shift
  cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# Configures and builds the tree in directory $1 with the CMake options that follow.
cmake_build() {
  cmake_configure "$@" && cmake --build "$1" -j "$JOBS"
}

# Configures the tree in directory $1 with the CMake options after $2, and builds only the
# programs of the tests whose label matches $2 (as `ctest -L $2` matches it): the tests-LABEL
# targets that tests/CMakeLists.txt makes.
cmake_build_labels() {
  local dir=$1 labels=$2
  shift 2
  cmake_configure "$dir" "$@" || return
  local targets
  targets=$(ninja -C "$dir" -t targets all | sed -n 's/^tests-\([^/:]*\): phony$/\1/p' |
    grep -E -- "$labels" | sed 's/^/tests-/')
  [ -n "$targets" ] || { echo "no test programs are labelled $labels"; return 1; }
  # shellcheck disable=SC2086 # one target a word
  cmake --build "$dir" -j "$JOBS" --target $targets
}

# ctest's closing lines: the pass count, the failed tests' list, the time.
ctest_summary() {
  grep -E '^[0-9]+% tests passed|^Total Test time|^No tests were found' "$1"
  sed -n '/^The following tests FAILED:/,/^$/p' "$1"
}

# The output of every failed test, as ctest --output-on-failure printed it under its status line.
ctest_failures() {
  awk '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { showing = ($0 ~ /\*\*\*|\(Failed\)|\(Timeout\)|Not Run/) }
    /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { showing = 0 }
    showing { print }
  ' "$1"
}

# libFuzzer's final figures (a forked run's last status line), and a sanitizer or libFuzzer report
# when there is one.
fuzz_summary() {
  grep -E '^Done [0-9]+ runs|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' "$1"
  grep -E '^#[0-9]+: cov: .* oom/timeout/crash' "$1" | tail -1 || true
}
fuzz_failures() {
  grep -E -A30 '^==[0-9]+==ERROR|^SUMMARY: |^artifact_prefix|deadly signal|-- timeout|out-of-memory' "$1" | head -80
}

step() {
  local kind=$1 name=$2
  shift 2
  local number
  number=$(printf '%02d' $((passed + failed + 1)))
  local log="$logs/$number-$(echo "$name" | tr -cs 'A-Za-z0-9' '-' | sed 's/-$//' | tr 'A-Z' 'a-z').log"
  local started=$SECONDS
  echo "== $name"
  "$@" >"$log" 2>&1
  local status=$?
  local spent=$((SECONDS - started))
  case "$kind" in
    ctest) ctest_summary "$log" | sed 's/^/   /' ;;
    fuzz) fuzz_summary "$log" | sed 's/^/   /' ;;
  esac
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "   passed in ${spent} s; log: $log"
    return
  fi
  failed=$((failed + 1))
  failed_steps+=("$name")
  local failures=""
  case "$kind" in
    ctest) failures=$(ctest_failures "$log") ;;
    fuzz) failures=$(fuzz_failures "$log") ;;
  esac
  if [ -n "$failures" ]; then
    echo "$failures"
  else
    echo "   --- last $tail_lines lines of $log"
    tail -n "$tail_lines" "$log" | sed 's/^/   /'
  fi
  echo "   FAILED (exit status $status) in ${spent} s; log: $log"
}

# The steps, in order. The normal build with every test; the unit and robustness tests under
# AddressSanitizer and UndefinedBehaviorSanitizer; the threaded tests under ThreadSanitizer (each
# sanitizer build builds the programs of the labels its tests have, no more); bounded fuzz runs of
# the printer reply parsers, of the fast band coders against the reference and of the raster side
# of a job.
step build "build" cmake_build "$BUILD"
step ctest "tests" ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
asan_labels='unit|asan'
tsan_labels='threaded'
step build "build with ASan and UBSan" cmake_build_labels "$BUILD-asan" "$asan_labels" -DQP_SANITIZE=address,undefined -DQP_BUILD_BENCH=OFF
step ctest "unit and robustness tests under ASan and UBSan" ctest --test-dir "$BUILD-asan" --output-on-failure -j "$JOBS" -L "$asan_labels"
step build "build with TSan" cmake_build_labels "$BUILD-tsan" "$tsan_labels" -DQP_SANITIZE=thread -DQP_BUILD_BENCH=OFF
step ctest "threaded tests under TSan" ctest --test-dir "$BUILD-tsan" --output-on-failure -j "$JOBS" -L "$tsan_labels"
step fuzz "fuzzing the NPA reply parsers for 45 s" env BUILD_DIR="$root/$BUILD-fuzz" bash scripts/run-fuzz.sh npa_fuzz 45
step fuzz "fuzzing the fast band coders against the reference for 45 s" env BUILD_DIR="$root/$BUILD-fuzz" bash scripts/run-fuzz.sh coder_fuzz 45
step fuzz "fuzzing the raster side of a job for 60 s" env BUILD_DIR="$root/$BUILD-fuzz" bash scripts/run-fuzz.sh raster_fuzz 60

echo "== make test: $passed passed, $failed failed"
if [ "$failed" -gt 0 ]; then
  printf '   failed: %s\n' "${failed_steps[@]}"
  exit 1
fi
