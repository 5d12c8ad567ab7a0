#!/usr/bin/env bash
# Sets up a fresh machine, builds the project and runs the main program.
# The playback program itself is not built yet: the foundation libraries,
# message schemas, transport, configuration model and channels come first.
# Until it exists this script builds everything and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" != "--no-deps" ]; then
  scripts/install-deps.sh
fi
scripts/build.sh build
if [ -x build/sparsedevices/rewindle/rewindle ]; then
  exec build/sparsedevices/rewindle/rewindle "$@"
fi
echo "The playback program (rewindle) does not exist yet; the libraries were built in build/."
