#!/usr/bin/env bash
# Runs the bot built in BUILD_DIR against the gateway at HOST:PORT (scripts/examples.sh calls it),
# and checks what it printed. Usage: run.sh BUILD_DIR HOST:PORT
set -euo pipefail
build="$1" gateway="$2"
data="$(mktemp -d)"
trap 'rm -rf "$data"' EXIT
out="$("$build/bot" --gateway "$gateway" --messages 5 --timeout 20 --data-dir "$data")"
echo "$out"
grep -q 'bot heard its 5 messages back, in order' <<< "$out"
grep -Eq '^heartbeat round trip: [0-9]+\.[0-9]{3} ms$' <<< "$out"
