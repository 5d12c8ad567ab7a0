#!/usr/bin/env bash
# The main job: sets up a fresh machine, builds the project and shows the
# playback program at work against the stand-in Vek.
#
#   scripts/run.sh              install dependencies, build the programs the
#                               demo runs, run the demo
#   scripts/run.sh --no-deps    skip the apt-get step
#
# The demo writes the sample recording (build/standins/record-standin
# --sample: 3 s of head pose, a controller and hands), starts the stand-in Vek
# (build/standins/vek-standin, not the real server), then
# `rewindle -s <sample> -p`, which loads the recording and plays it into its
# channels. It sends a few console commands
# to the program while it plays, waits (bounded) until the playback has
# stopped by itself, quits the program through its console, stops the
# stand-in with SIGTERM and prints the stand-in's summary of what was
# published on each channel. Everything runs in a temporary folder; the
# repository is not written to.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" != "--no-deps" ]; then
  scripts/install-deps.sh
fi
# Only the playback program and the two stand-ins the demo runs; the tests
# and the benchmarks are scripts/test.sh's.
scripts/build.sh build -- rewindle vek-standin record-standin

vek_bin="$root/build/standins/vek-standin"
rewindle_bin="$root/build/sparsedevices/rewindle/rewindle"
record_bin="$root/build/standins/record-standin"
for f in "$vek_bin" "$rewindle_bin" "$record_bin"; do
  if [ ! -e "$f" ]; then
    echo "run.sh: missing $f" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/rewindle-demo.XXXXXX")
vek_pid=""
rewindle_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "$rewindle_pid" "$vek_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 seconds for the text $1 to appear in the file $3.
wait_for() {
  local text=$1 seconds=$2 file=$3
  for _ in $(seq 1 $((seconds * 10))); do
    if grep -qF -- "$text" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "run.sh: gave up waiting for \"$text\" in $(basename "$file"); it holds:" >&2
  tail -n 40 "$file" >&2 || true
  return 1
}

# The demo's own HOME keeps the server registry and log files out of the
# user's real one.
export HOME="$work/home"
mkdir -p "$HOME"
"$record_bin" --out "$work/sample.recording" --sample

echo "=== starting the stand-in Vek (not the real Vek)"
"$vek_bin" >"$work/vek.out" 2>"$work/vek.err" &
vek_pid=$!
wait_for "QV_VEK_ADDRESS=" 10 "$work/vek.out"
address=$(grep -m1 '^QV_VEK_ADDRESS=' "$work/vek.out" | cut -d= -f2-)
echo "stand-in Vek at $address"

echo "=== rewindle -s $work/sample.recording -p"
mkfifo "$work/console"
QV_VEK_ADDRESS="$address" "$rewindle_bin" -s "$work/sample.recording" -p \
  <"$work/console" >"$work/rewindle.out" 2>&1 &
rewindle_pid=$!
exec 3>"$work/console"

wait_for "Starting Playback" 20 "$work/rewindle.out"
sleep 0.5
for command in playback-status playback-path recording-duration loaded-version; do
  echo "$command" >&3
done
wait_for "Playback stopped" 120 "$work/rewindle.out"
echo "playback-timer" >&3
echo "playback-status" >&3
sleep 0.5
echo "quit" >&3
exec 3>&-
status=0
for _ in $(seq 1 100); do kill -0 "$rewindle_pid" 2>/dev/null || break; sleep 0.1; done
wait "$rewindle_pid" || status=$?
rewindle_pid=""

echo "--- what rewindle printed"
# The prompt has no line end; keep the output readable.
sed 's/Enter Command (type help for command list): //g' "$work/rewindle.out"
echo "--- rewindle exited with $status"

kill -TERM "$vek_pid"
wait "$vek_pid" || true
vek_pid=""
echo "=== the stand-in Vek's summary"
sed -n '/^vek stand-in stopping/,$p' "$work/vek.out"

if [ "$status" -ne 0 ]; then
  echo "run.sh: rewindle failed" >&2
  exit 1
fi
echo "=== done"
