#!/usr/bin/env bash
# Looks for the tests that fail only now and then: runs the stages of
# scripts/test.sh over and over, optionally beside busy loops that keep the
# machine loaded, and goes on after a failure so that one pass finds them all.
#   every test of the normal build      ctest --repeat until-fail:REPEAT
#   every test of build-asan, build-tsan ctest --repeat until-fail:SAN_REPEAT
#   every benchmark's smoke run         ROUNDS times, as scripts/test.sh runs it
# Each tree is built first (incrementally when it is there) and kept. Each
# stage gets a HOME and TMPDIR of its own, and says afterwards whether the
# tests left anything in them. The failing tests' output and the failing
# benchmarks' logs are kept in a folder named at the end; the exit status is
# non-zero when anything failed.
#
#   scripts/soak.sh [--repeat N] [--sanitizer-repeat N] [--bench-rounds N]
#                   [--trees build,build-asan,build-tsan] [--tests REGEX]
#                   [--load CPUS]
#
# Defaults: --repeat 20, --sanitizer-repeat 5, --bench-rounds 50, every tree,
# every test. --bench-rounds 0 skips the benchmarks; --tests REGEX keeps the
# tests whose name matches (ctest -R) and then skips the benchmarks unless
# --bench-rounds is given. --load CPUS keeps `stress-ng --cpu CPUS` running
# beside the whole soak (twice the cores is a busy machine), and the soak
# fails when stress-ng does not start or ends before it; stress-ng must be
# installed (apt-get install stress-ng), this script does not install it.
# It installs nothing: run scripts/install-deps.sh once first.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stages.sh

repeat=20
san_repeat=5
rounds=
trees=build,build-asan,build-tsan
tests=
load=
usage() {
  local text
  text=$(sed -n '/^#   scripts\/soak.sh/,/^# It installs nothing/p' "$0" | sed 's/^# \{0,1\}//')
  if [ "${1:-2}" = 0 ]; then echo "$text"; else echo "$text" >&2; fi
  exit "${1:-2}"
}
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat) repeat=${2:?}; shift 2 ;;
    --sanitizer-repeat) san_repeat=${2:?}; shift 2 ;;
    --bench-rounds) rounds=${2:?}; shift 2 ;;
    --trees) trees=${2:?}; shift 2 ;;
    --tests) tests=${2:?}; shift 2 ;;
    --load) load=${2:?}; shift 2 ;;
    -h | --help) usage 0 ;;
    *) usage ;;
  esac
done
for n in "$repeat" "$san_repeat" ${rounds:+"$rounds"} ${load:+"$load"}; do
  case "$n" in '' | *[!0-9]*) usage ;; esac
done
if [ -z "$rounds" ]; then
  if [ -n "$tests" ]; then rounds=0; else rounds=50; fi
fi
IFS=, read -r -a tree_list <<<"$trees"
for tree in "${tree_list[@]}"; do
  case "$tree" in build | build-asan | build-tsan) ;; *) usage ;; esac
done
if [ "$rounds" -gt 0 ] && [[ ",$trees," != *,build,* ]]; then
  echo "soak: the benchmarks need the normal tree (--trees build,...)" >&2
  exit 2
fi

kept=$(mktemp -d "${TMPDIR:-/tmp}/soak.XXXXXX")
failures=()
loader=
sampler=
finish() {
  if [ -n "$sampler" ]; then kill "$sampler" 2>/dev/null || true; fi
  if [ -n "$loader" ]; then kill "$loader" 2>/dev/null || true; wait "$loader" 2>/dev/null || true; fi
}
trap finish EXIT

# The one-minute load average, sampled every 10 s into $kept/load.txt.
summarise_load() {
  awk '{print $2}' "$kept/load.txt" | sort -n |
    awk '{v[NR] = $1} END {if (NR) printf "load min %s, median %s, max %s\n", v[1], v[int((NR + 1) / 2)], v[NR]}'
}

for tree in "${tree_list[@]}"; do
  echo "=== building $tree"
  build_tree "$tree"
done

if [ -n "$load" ]; then
  command -v stress-ng >/dev/null || { echo "soak: --load needs stress-ng (apt-get install stress-ng)" >&2; exit 2; }
  stress-ng --cpu "$load" --quiet &
  loader=$!
  sleep 1
  if ! kill -0 "$loader" 2>/dev/null; then
    loader=
    echo "soak: stress-ng --cpu $load did not start" >&2
    exit 2
  fi
  echo "=== stress-ng --cpu $load running beside (pid $loader)"
fi
( while true; do echo "$(date +%T) $(cut -d' ' -f1 /proc/loadavg)" >>"$kept/load.txt"; sleep 10; done ) &
sampler=$!

# Runs `$@` with a HOME and TMPDIR of its own and says what it left in them.
in_own_home() {
  local home status=0
  home=$(mktemp -d "${TMPDIR:-/tmp}/soak-home.XXXXXX")
  mkdir "$home/tmp"
  HOME=$home TMPDIR=$home/tmp "$@" || status=$?
  if [ -n "$(ls -A "$home/tmp")" ] || [ "$(ls -A "$home")" != tmp ]; then
    echo "left behind in HOME or TMPDIR:"
    (cd "$home" && find . -mindepth 1 | sed -n '1,20p')
  fi
  rm -rf "$home"
  return "$status"
}

for tree in "${tree_list[@]}"; do
  if [ "$tree" = build ]; then n=$repeat; else n=$san_repeat; fi
  [ "$n" -gt 0 ] || continue
  echo "=== $tree: every test${tests:+ matching $tests}, until-fail:$n (at ${SECONDS} s)"
  log=$kept/$tree.txt
  if in_own_home run_tests "$tree" --repeat "until-fail:$n" --no-tests=error ${tests:+-R "$tests"} >"$log" 2>&1; then
    echo "passed ($(grep -m1 'tests passed' "$log"))"
  else
    echo "FAILED: $(grep -m1 'tests passed' "$log" || echo 'no summary')"
    grep -E '^[[:space:]]*[0-9]+ - .* \((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|Exception|ILLEGAL|BUS|OTHER_FAULT)' "$log" || true
    failures+=("$tree tests (output in $log)")
  fi
done

if [ "$rounds" -gt 0 ]; then
  echo "=== benchmarks: $rounds rounds of every smoke run (at ${SECONDS} s)"
  failed_runs=0
  for round in $(seq 1 "$rounds"); do
    for name in $(bench_names); do
      keep=$kept/bench_$name.round$round.txt
      if ! bench_smoke "$name" "$keep" >/dev/null; then
        echo "round $round: bench_$name FAILED (log in $keep)"
        failed_runs=$((failed_runs + 1))
      fi
    done
  done
  echo "$((rounds * $(bench_names | wc -l) - failed_runs)) of $((rounds * $(bench_names | wc -l))) smoke runs passed"
  if [ "$failed_runs" -gt 0 ]; then failures+=("$failed_runs benchmark smoke runs"); fi
fi

# A soak that asked for load and lost it part way through did not show what
# it was asked to show, however well its tests did.
if [ -n "$loader" ] && ! kill -0 "$loader" 2>/dev/null; then
  failures+=("stress-ng ended before the soak did: what ran after that ran without the load asked for")
fi
echo "=== soak done in ${SECONDS} s; $(summarise_load)"
if [ ${#failures[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failures[@]}"
  echo "kept in $kept"
  exit 1
fi
echo "nothing failed; the logs are in $kept"
