#!/usr/bin/env bash
# Builds the .deb, installs it on this machine with apt-get (root or sudo), and runs the installed
# files: gateway-console --version, the man pages, the unit, the rules and one headless run
# against the installed gateway-sim on loopback. The package is removed again at the end unless
# KEEP_PACKAGE=1. Usage: scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
deb="$PWD/$(bash scripts/package.sh | tail -1)"
scratch="$(mktemp -d)"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$scratch"
  if [ "${KEEP_PACKAGE:-0}" != 1 ]; then $SUDO apt-get remove -y -qq gateway-console >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "$deb" >/dev/null
fail() { echo "package-check: $*" >&2; exit 1; }

version="$(/usr/bin/gateway-console --version)"
[[ "$version" == "gateway-console "* ]] || fail "--version printed '$version'"
echo "package-check: $version"
for page in gateway-console gateway-sim; do man -w "$page" >/dev/null || fail "no man page $page"; done
[ -f /usr/lib/systemd/system/gateway-console-probe@.service ] || fail "no systemd unit"
if command -v systemd-analyze >/dev/null; then
  cp /usr/lib/systemd/system/gateway-console-probe@.service "$scratch/gateway-console-probe@check.service"
  systemd-analyze verify "$scratch/gateway-console-probe@check.service" || fail "systemd-analyze verify failed"
fi
rules=/usr/share/gateway-console/prometheus/gateway-console.rules.yml
[ -f "$rules" ] || fail "no rules file"
if command -v promtool >/dev/null; then promtool check rules "$rules" >/dev/null || fail "promtool check rules failed"; fi

# One headless run of the installed console against the installed simulator.
/usr/bin/gateway-sim --listen 127.0.0.1:0 >"$scratch/sim.out" 2>"$scratch/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening ' "$scratch/sim.out" && break; sleep 0.1; done
port="$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/sim.out")"
[ -n "$port" ] || fail "gateway-sim did not listen: $(cat "$scratch/sim.err")"
rc=0
/usr/bin/gateway-console --headless --endpoint "SEA=127.0.0.1:$port" --reachability lan --connect SEA \
  --run-for 5 --data-dir "$scratch/data" --stats-json "$scratch/stats.json" --metrics 127.0.0.1:0 \
  --fail-if 'state!=connected' --fail-if 'heartbeat.count<1' >"$scratch/console.out" 2>"$scratch/console.err" || rc=$?
[ "$rc" -eq 0 ] || fail "the headless run ended with $rc: $(cat "$scratch/console.err")"
grep -q '"state": "connected"' "$scratch/stats.json" || fail "the run's statistics do not say connected"
grep -q 'Connect success>SEA' "$scratch/console.out" || fail "the console did not connect"
echo "package-check: $(basename "$deb") installed and ran"
