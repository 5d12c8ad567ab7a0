#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: a normal build, then a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, then the fuzz
# targets for a bounded time. Exits non-zero on any failure.
#   scripts/test.sh             install dependencies, build, test (both builds)
#   scripts/test.sh --no-deps   skip the apt-get step
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--no-deps" ]; then
  scripts/install-deps.sh
fi

jobs=$(nproc 2>/dev/null || echo 2)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "=== normal build"
scripts/build.sh build
(cd build && ctest --output-on-failure --parallel "$jobs" --timeout 300)

echo "=== sanitizer build (ASan + UBSan)"
scripts/build.sh build-asan -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
(cd build-asan && ctest --output-on-failure --parallel "$jobs" --timeout 600)

echo "=== fuzz build (libFuzzer, clang): the playback device's file readers, about 60 s each"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF
cmake --build build-fuzz --parallel "$jobs" --target fuzz_dataeventreader fuzz_archivemanifest
for target in dataeventreader archivemanifest; do
  found=$(mktemp -d)  # new inputs go here; the committed seeds stay as they are
  build-fuzz/sparsedevices/rewindle/fuzz_$target -max_total_time=60 -rss_limit_mb=2048 -timeout=10 \
    "$found" "sparsedevices/rewindle/fuzz/corpus/$target"
  rm -rf "$found"
done

echo "=== all tests passed"
