#!/usr/bin/env bash
# Sets up, builds and runs gateway-console; extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
bash scripts/build.sh release >/dev/null
exec build/bin/gateway-console "$@"
