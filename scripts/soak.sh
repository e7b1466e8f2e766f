#!/usr/bin/env bash
# Soak run: gateway-console headless against gateway-sim, which drops every link DROP seconds after
# its handshake, for SECONDS. Prints the console's RSS, descriptors and threads at the start and
# the end, the reconnects, and whether every console line reached the day's log file.
# Usage: scripts/soak.sh [SECONDS=1800] [DROP=20]   (builds the release preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-1800}"
drop="${2:-20}"
bash scripts/install-deps.sh >/dev/null
bash scripts/build.sh release >/dev/null
work=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; wait 2>/dev/null || true' EXIT

build/bin/gateway-sim --listen 127.0.0.1:0 --scenario drop --after "$drop" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$work/sim.out" | head -n1)
[ -n "$port" ] || { echo "soak: the simulator did not start" >&2; exit 1; }

build/bin/gateway-console --headless --no-redact --connect SEA --endpoint "SEA=127.0.0.1:$port" \
  --reachability lan --run-for "$seconds" --data-dir "$work/data" --stats-json "$work/stats.json" \
  >"$work/console.out" 2>"$work/console.err" &
pid=$!

sample() {  # rss_kb fds threads
  local rss fds thr
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
  fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
  thr=$(ls "/proc/$pid/task" 2>/dev/null | wc -l)
  echo "$rss $fds $thr"
}
sleep 10
read -r rss0 fds0 thr0 < <(sample)
echo "soak: start  (t=10s)  rss=${rss0} kB fds=${fds0} threads=${thr0}"
sleep $(( seconds > 40 ? seconds - 30 : 1 ))
read -r rss1 fds1 thr1 < <(sample)
echo "soak: end (t=$(( seconds > 40 ? seconds - 20 : 11 ))s) rss=${rss1} kB fds=${fds1} threads=${thr1}"
wait "$pid"; rc=$?

shown=$(grep -c '^\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]\] ' "$work/console.out" || true)
filed=$(cat "$work/data/logs/"*.log | tr '\r' '\n' | grep -c -E '^(log|wrn|err)-' || true)
reconnects=$(( $(grep -c 'tcp connect success\.\.' "$work/console.out" || true) - 1 ))
drops=$(grep -c 'on kcp socket disconnect\.\.\.' "$work/console.out" || true)
beats=$(grep -c 'heartbeat latency:' "$work/console.out" || true)
echo "soak: exit code $rc; lines shown $shown, lines in the day file(s) $filed (lost: $(( shown - filed )))"
echo "soak: drops $drops, reconnects $reconnects, heartbeat echoes $beats"
echo "soak: stats $(tr -d '\n ' < "$work/stats.json")"
echo "soak: output kept in $work"
