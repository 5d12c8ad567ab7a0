#!/usr/bin/env bash
# Configures and builds the project into a build directory.
#   scripts/build.sh [build-dir] [extra cmake arguments...] [-- target...]
# Without targets everything is built (the programs, the tests and the
# benchmarks); with them only those targets and what they need.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
configure=()
targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then
    shift
    targets=("$@")
    break
  fi
  configure+=("$1")
  shift
done
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}"
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" --parallel "$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" --parallel "$jobs"
fi
