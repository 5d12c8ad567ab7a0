#!/usr/bin/env bash
# Installs everything the build, the tests and the program need (Debian 12).
# Runs apt-get as root, through sudo when not root already.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev
  libzmq3-dev cppzmq-dev
  libjsoncpp-dev
  libzip-dev
  unzip zip libarchive-tools
  clang-14 libclang-rt-14-dev
)

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: need root (or sudo) to run apt-get" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
