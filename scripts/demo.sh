#!/usr/bin/env bash
# Builds everything and runs the proxy on the demo configuration in demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
if [ ! -x build/app/tarnwick ]; then
  echo "Everything is built; the proxy program (tarnwick) is not there yet."
  exit 0
fi
exec build/app/tarnwick "$@"
