# shellcheck shell=bash
# The test run's pieces, shared by scripts/test.sh (every stage once) and
# scripts/soak.sh (the same stages over and over beside a busy machine).
# Sourced from the repository's top folder, never run.

jobs=$(nproc 2>/dev/null || echo 2)

# What the sanitizers do on a report: ASan and UBSan stop the test at once;
# ThreadSanitizer reports every race and makes the test fail at its end.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Any report fails its test; scripts/tsan.supp holds the only suppressions.
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1}

# Configures and builds one of the test run's trees: build (normal, with the
# benchmarks), build-asan (ASan + UBSan) or build-tsan (ThreadSanitizer).
# Debug information is kept to line tables (-g1): enough for every stack
# trace a failing test or a sanitizer prints, and much less to compile and
# link.
build_tree() {
  case "$1" in
    build)
      scripts/build.sh build -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" ;;
    build-asan)
      scripts/build.sh build-asan -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-g1" ;;
    build-tsan)
      scripts/build.sh build-tsan -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" ;;
    *)
      echo "build_tree: no such tree: $1" >&2
      return 2 ;;
  esac
}

# The limit of one test in a tree, in seconds: the sanitizer builds run
# several times slower.
test_timeout() {
  case "$1" in
    build) echo 300 ;;
    *) echo 600 ;;
  esac
}

# Runs the tests of tree $1; further arguments go to ctest (--repeat, -R).
run_tests() {
  local tree=$1
  shift
  (cd "$tree" && ctest --output-on-failure --parallel "$jobs" --timeout "$(test_timeout "$tree")" "$@")
}

# Runs benchmark program bench_$1 once, briefly, to show it still runs to the
# end. No figure is judged; one that exits non-zero or reports an error fails.
# The run gets a HOME and TMPDIR of its own, removed afterwards, so nothing
# lands in the real per-user folders. On failure its output is printed (and
# kept as $2 when given).
bench_smoke() {
  local name=bench_$1 keep=${2:-}
  local home status=0
  home=$(mktemp -d)
  if ! HOME=$home TMPDIR=$home QV_BENCH_PLAYBACK_SECONDS=2 QV_BENCH_PACING_SECONDS=0.2 QV_BENCH_ROUND_SECONDS=0.3 \
      "build/bench/$name" --benchmark_min_time=0.01 >"$home/output.txt" 2>&1 ||
      grep -q "ERROR OCCURRED" "$home/output.txt"; then
    cat "$home/output.txt"
    if [ -n "$keep" ]; then cp "$home/output.txt" "$keep"; fi
    status=1
  fi
  rm -rf "$home"
  return "$status"
}

# The benchmark programs, a name for each bench/*.cpp.
bench_names() {
  local src
  for src in bench/*.cpp; do basename "$src" .cpp; done
}
