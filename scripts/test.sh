#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: a normal build (then
# each benchmark once, briefly), a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, a build with ThreadSanitizer, then the fuzz
# targets for a bounded time. Exits non-zero on any failure.
#   scripts/test.sh             install dependencies, build, test (all builds)
#   scripts/test.sh --no-deps   skip the apt-get step
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--no-deps" ]; then
  scripts/install-deps.sh
fi

jobs=$(nproc 2>/dev/null || echo 2)
# Each stage's heading says how long the run has taken so far and how much
# room is left on the disk of the build trees.
stage() { echo "=== $* (at ${SECONDS} s, $(df -h --output=avail . | tail -n 1 | tr -d ' ') free)"; }
# A sanitizer or fuzz build tree is removed once its stage has passed (a
# failing stage keeps its tree to look into), so the run never holds more than
# the normal build and one other; build/ stays for the main command.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Debug information is kept to line tables (-g1): enough for every stack trace
# a failing test or a sanitizer prints, and much less to compile and link.
stage "normal build"
scripts/build.sh build -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
(cd build && ctest --output-on-failure --parallel "$jobs" --timeout 300)

stage "benchmarks, each run once briefly to show it still runs to the end"
# No figure is judged here; a benchmark that exits non-zero or reports an
# error fails the script. Each run gets a HOME and TMPDIR of its own, removed
# afterwards, so nothing lands in the real per-user folders.
for src in bench/*.cpp; do
  name=bench_$(basename "$src" .cpp)
  home=$(mktemp -d)
  log=$home/output.txt
  started=$SECONDS
  if ! HOME=$home TMPDIR=$home QV_BENCH_PLAYBACK_SECONDS=2 QV_BENCH_PACING_SECONDS=0.2        "build/bench/$name" --benchmark_min_time=0.01 >"$log" 2>&1 || grep -q "ERROR OCCURRED" "$log"; then
    cat "$log"
    echo "$name failed"
    rm -rf "$home"
    exit 1
  fi
  echo "$name ran ($((SECONDS - started)) s)"
  rm -rf "$home"
done

stage "sanitizer build (ASan + UBSan)"
scripts/build.sh build-asan -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1"
(cd build-asan && ctest --output-on-failure --parallel "$jobs" --timeout 600)
rm -rf build-asan

stage "sanitizer build (ThreadSanitizer)"
# Any report fails its test; scripts/tsan.supp holds the only suppressions.
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1}
scripts/build.sh build-tsan -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
(cd build-tsan && ctest --output-on-failure --parallel "$jobs" --timeout 600)
rm -rf build-tsan

stage "fuzz build (libFuzzer, clang): the playback device's file readers, about 60 s each"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build-fuzz --parallel "$jobs" --target fuzz_dataeventreader fuzz_archivemanifest
for target in dataeventreader archivemanifest; do
  found=$(mktemp -d)  # new inputs go here; the committed seeds stay as they are
  build-fuzz/sparsedevices/rewindle/fuzz_$target -max_total_time=60 -rss_limit_mb=2048 -timeout=10 \
    "$found" "sparsedevices/rewindle/fuzz/corpus/$target"
  rm -rf "$found"
done
rm -rf build-fuzz

stage "all tests passed"
