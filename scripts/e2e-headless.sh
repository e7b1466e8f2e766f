#!/usr/bin/env bash
# A headless run of gateway-console against a gateway-sim on 127.0.0.1, both from one build.
#
#   scripts/e2e-headless.sh BUILD_DIR [RUNNER...]
#
# RUNNER, when given, starts each program (for a cross build: the emulator, e.g.
# qemu-aarch64-static -L /usr/aarch64-linux-gnu). The console connects to SEA at start-up and
# quits after 12 s; the run passes when it exits 0 with the link connected, at least one heartbeat
# answered and one ping sent, and its event stream and statistics say so.
set -euo pipefail

build=${1:?usage: scripts/e2e-headless.sh BUILD_DIR [RUNNER...]}
shift
runner=("$@")
work=$(mktemp -d)
simPid=
cleanup() {
    [ -n "$simPid" ] && kill "$simPid" 2>/dev/null && wait "$simPid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

"${runner[@]}" "$build/bin/gateway-sim" --listen 127.0.0.1:0 >"$work/sim.out" 2>"$work/sim.err" &
simPid=$!
for _ in $(seq 1 300); do  # up to 30 s for the emulated simulator to listen
    grep -q '^listening ' "$work/sim.out" && break
    kill -0 "$simPid" 2>/dev/null || { echo "e2e: gateway-sim ended before listening:"; cat "$work/sim.err"; exit 1; }
    sleep 0.1
done
port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sim.out")
[ -n "$port" ] || { echo "e2e: gateway-sim did not report its port"; cat "$work/sim.out" "$work/sim.err"; exit 1; }

rc=0
timeout 90 "${runner[@]}" "$build/bin/gateway-console" --headless --jsonl --no-redact --connect SEA \
    --endpoint "SEA=127.0.0.1:$port" --reachability lan --run-for 12 --data-dir "$work/data" \
    --stats-json "$work/stats.json" >"$work/events.jsonl" 2>"$work/console.err" || rc=$?

failed=0
check() {  # check WHAT COMMAND...
    local what=$1; shift
    if "$@"; then echo "e2e: ok   $what"; else echo "e2e: FAIL $what"; failed=1; fi
}
compact() { tr -d ' \n' <"$1"; }
check "the console exits 0 (got $rc)" test "$rc" -eq 0
check "the console connects to the simulator" grep -q 'Connect success>SEA' "$work/events.jsonl"
check "the link is connected at exit" grep -q '"connectStatus":"Connected"' <(compact "$work/stats.json")
check "a heartbeat is answered" grep -Eq '"heartbeat":\{[^}]*"count":[1-9]' <(compact "$work/stats.json")
check "a ping is sent" grep -Eq '"pingSent":[1-9]' <(compact "$work/stats.json")
if [ "$failed" -ne 0 ]; then
    echo "--- console stderr"; cat "$work/console.err"
    echo "--- stats.json"; cat "$work/stats.json" 2>/dev/null || true
    echo "--- events (last 20)"; tail -n 20 "$work/events.jsonl"
    echo "--- simulator stderr"; cat "$work/sim.err"
    echo "e2e: 0 passed, 1 failed"
    exit 1
fi
echo "e2e: 1 passed, 0 failed"
