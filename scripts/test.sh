#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: a normal build (then
# each benchmark once, briefly), a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, a build with ThreadSanitizer, then the fuzz
# targets for a bounded time. Exits non-zero on any failure.
#   scripts/test.sh             install dependencies, build, test (all builds)
#   scripts/test.sh --no-deps   skip the apt-get step
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stages.sh

if [ "${1:-}" != "--no-deps" ]; then
  scripts/install-deps.sh
fi

# Each stage's heading says how long the run has taken so far and how much
# room is left on the disk of the build trees.
stage() { echo "=== $* (at ${SECONDS} s, $(df -h --output=avail . | tail -n 1 | tr -d ' ') free)"; }
# A sanitizer or fuzz build tree is removed once its stage has passed (a
# failing stage keeps its tree to look into), so the run never holds more than
# the normal build and one other; build/ stays for the main command.

stage "normal build"
build_tree build
run_tests build

stage "benchmarks, each run once briefly to show it still runs to the end"
for name in $(bench_names); do
  started=$SECONDS
  if ! bench_smoke "$name"; then
    echo "bench_$name failed"
    exit 1
  fi
  echo "bench_$name ran ($((SECONDS - started)) s)"
done

stage "sanitizer build (ASan + UBSan)"
build_tree build-asan
run_tests build-asan
rm -rf build-asan

stage "sanitizer build (ThreadSanitizer)"
build_tree build-tsan
run_tests build-tsan
rm -rf build-tsan

stage "fuzz build (libFuzzer, clang): the playback device's file readers, about 60 s each"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
cmake --build build-fuzz --parallel "$jobs" --target fuzz_dataeventreader fuzz_archivemanifest fuzz_archivelisting
for target in dataeventreader archivemanifest archivelisting; do
  found=$(mktemp -d)  # new inputs go here; the committed seeds stay as they are
  build-fuzz/sparsedevices/rewindle/fuzz_$target -max_total_time=60 -rss_limit_mb=2048 -timeout=10 \
    "$found" "sparsedevices/rewindle/fuzz/corpus/$target"
  rm -rf "$found"
done
rm -rf build-fuzz

stage "all tests passed"
