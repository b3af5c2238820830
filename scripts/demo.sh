#!/usr/bin/env bash
# Installs what is missing, builds the proxy and runs it on the demo
# configuration in demo/ (see demo/run.sh). Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
exec sh demo/run.sh "$@"
