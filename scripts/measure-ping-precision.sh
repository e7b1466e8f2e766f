#!/bin/sh
# The console's ping figures on the loopback addresses, against the ping program's own.
#
#   scripts/measure-ping-precision.sh [BUILD_DIR] [SECONDS]
#
# For 127.0.0.1 and ::1, two headless runs of gateway-console against a local gateway-sim:
#   system  the console's probes by the ping program (iputils on PATH); a wrapper keeps what the
#           program printed, so the monitor's mean is compared with the program's own figures
#           for the same probes;
#   engine  the program hidden (the wrapper answers "not found"), so every probe is the
#           engine's ICMP echo; the ping program runs beside it for the same time, one echo
#           every 0.2 s, and the monitor's mean is compared with that program's mean.
# Needs the ping program and python3. Loopback only.
set -eu

build=${1:-build/debug}
seconds=${2:-30}
console="$build/bin/gateway-console"
sim="$build/bin/gateway-sim"
realPing=$(command -v ping)
work=$(mktemp -d)
trap 'kill $simPid 2>/dev/null || true; rm -rf "$work"' EXIT
simPid=

mkdir -p "$work/system" "$work/engine"
cat >"$work/system/ping" <<EOF
#!/bin/sh
out=\$("$realPing" "\$@" 2>&1); rc=\$?
printf '%s\n' "\$out"
printf '%s\n' "\$out" >>"$work/program.log"
exit \$rc
EOF
cat >"$work/engine/ping" <<'EOF'
#!/bin/sh
echo "sh: 1: ping: not found" >&2
exit 127
EOF
chmod +x "$work/system/ping" "$work/engine/ping"

run() {  # run LISTEN ENDPOINT_HOST MODE
    : >"$work/program.log"
    "$sim" --listen "$1" >"$work/sim.out" 2>/dev/null &
    simPid=$!
    while ! grep -q '^listening ' "$work/sim.out" 2>/dev/null; do sleep 0.05; done
    port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$work/sim.out")
    beside=
    if [ "$3" = engine ]; then
        "$realPing" -i 0.2 -w "$seconds" "$4" >"$work/program.log" 2>&1 &
        beside=$!
    fi
    PATH="$work/$3:$PATH" "$console" --headless --jsonl --endpoint "SEA=$2:$port" --reachability lan --connect SEA \
        --run-for "$seconds" --data-dir "$work/data" --stats-json "$work/stats.json" >"$work/events.jsonl"
    [ -z "$beside" ] || wait "$beside" || true
    kill "$simPid"
    wait "$simPid" 2>/dev/null || true
    python3 - "$4" "$3" "$work/stats.json" "$work/events.jsonl" "$work/program.log" <<'EOF'
import json, re, sys
host, mode, stats, events, log = sys.argv[1:]
s = json.load(open(stats))
pings = [json.loads(l) for l in open(events) if '"type":"ping"' in l]
us = [p["us"] for p in pings if p["success"] and p["us"] is not None]
statuses = sorted({p["status"] for p in pings})
program = [float(t) for t in re.findall(r"time=([0-9.]+) ms", open(log).read())]
mean = s["monitor"]["ping"]["mean"]
own = sum(program) / len(program) if program else float("nan")
print(f"{host:9} {mode:6}  probes {s['monitor']['ping']['count']:3}  monitor mean {mean:.4f} ms  "
      f"(whole ms: {s['pingTotalMs'] / max(1, s['pingReceived']):.3f})  program {own:.4f} ms over {len(program)}  "
      f"ratio {mean / own:.3f}  statuses {statuses}")
EOF
}

for mode in system engine; do
    run 127.0.0.1:0 127.0.0.1 "$mode" 127.0.0.1
    run "[::1]:0" "[::1]" "$mode" ::1
done
