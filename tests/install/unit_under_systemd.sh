#!/usr/bin/env bash
# The probe package under a running systemd: the machine's own systemd booted as PID 1 of a new
# PID and mount namespace (its own /run, /tmp and /var/log; the host's network), the package
# installed there with apt-get, one instance of gateway-console-probe@.service started against a
# gateway-sim on 127.0.0.1, and then:
#   - the instance connects and the ping program answers inside the unit's sandbox (its metrics);
#   - it runs as a dynamic user with no new privileges, a system call filter and CAP_NET_RAW alone;
#   - a reinstall (dpkg's upgrade path) restarts it; a purge stops it, systemd forgets the unit
#     and the state directory is gone.
# A policy-rc.d that forbids starting services (as container images have) is set aside inside the
# namespace, so that the maintainer scripts' calls are what is seen. Needs root and systemd;
# skipped (77) where the namespaces cannot be made or systemd does not come up. The package must
# not be installed when it starts; it is not installed when it ends.
# Usage: unit_under_systemd.sh PATH/gateway-console_VERSION_ARCH.deb
set -euo pipefail
deb="$(realpath "$1")"
skip() { echo "skipped: $*"; exit 77; }
boot_pid="" sim_pid="" sd="" unit="" scratch="" debdir=""
# On a failure, what the instance said last and its figures, when there are some.
fail() {
  echo "unit_under_systemd: $*" >&2
  if [ -n "$sd" ] && [ -n "$unit" ]; then
    in_ns journalctl -u "$unit" -o cat --no-pager 2>/dev/null | tail -8 | sed 's/^/  journal: /' >&2
    [ -f "$scratch/metrics" ] && grep -E '^gateway_console_(link_up|pings_total)' "$scratch/metrics" | sed 's/^/  metrics: /' >&2
  fi
  exit 1
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
[ -x /lib/systemd/systemd ] || skip "systemd is not installed"
unshare --fork --pid --mount --cgroup --mount-proc true 2>/dev/null || skip "no PID and mount namespace can be made here"
dpkg-query -W -f='${Status}' gateway-console 2>/dev/null | grep -q "install ok installed" \
  && fail "gateway-console is installed already"

name=pkgcheck
env_file=/etc/gateway-console/$name.env
made_etc=0
[ -d /etc/gateway-console ] || made_etc=1
scratch="$(mktemp -d)"
# The namespace has a /tmp of its own: the package goes where it can be seen from inside.
debdir="$(mktemp -d /var/tmp/gateway-console-unit.XXXXXX)"
cp "$deb" "$debdir/"
deb="$debdir/$(basename "$deb")"
in_ns() { nsenter -t "$sd" -m -p "$@"; }
cleanup() {
  if [ -n "$sd" ]; then
    in_ns env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq gateway-console >/dev/null 2>&1 || true
    kill -s SIGRTMIN+3 "$sd" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$boot_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "$boot_pid" ] && kill -9 "$boot_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -f "$env_file"
  [ "$made_etc" = 1 ] && rmdir /etc/gateway-console 2>/dev/null || true
  rm -rf "$scratch" "$debdir"
}
trap cleanup EXIT
# Polls "$@" every 0.1 s until it succeeds or SECONDS pass.
wait_for() {
  local seconds="$1" what="$2"
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what (not within $seconds s)"
    sleep 0.1
  done
}

# systemd as PID 1, its standard streams away from ours; the namespace's own mounts first.
cat > "$scratch/boot.sh" <<'EOF'
set -e
mount --make-rprivate /
for dir in /run /tmp /var/log; do mount -t tmpfs gc-check "$dir"; done
mkdir -p /run/lock
if [ -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 0\n' > /run/policy-rc.d && chmod 0755 /run/policy-rc.d
  mount --bind /run/policy-rc.d /usr/sbin/policy-rc.d
fi
export container=gateway-console-check
exec /lib/systemd/systemd --system --unit=basic.target --show-status=0
EOF
setsid unshare --fork --pid --mount --cgroup --mount-proc bash "$scratch/boot.sh" </dev/null >"$scratch/boot.log" 2>&1 &
boot_pid=$!
find_pid1() { sd="$(pgrep -P "$boot_pid" -x systemd)"; [ -n "$sd" ]; }
wait_for 10 "systemd did not start" find_pid1
booted() { in_ns systemctl is-system-running 2>/dev/null | grep -Eqx 'running|degraded'; }
deadline=$((SECONDS + 30))
until booted; do
  [ "$SECONDS" -lt "$deadline" ] || skip "systemd did not come up in the namespace: $(in_ns systemctl is-system-running 2>&1)"
  sleep 0.1
done
echo "unit_under_systemd: systemd $(in_ns systemctl --version | head -1 | cut -d' ' -f2) is PID 1 of the namespace"

# apt's own words when it fails (another apt holding the lock, a dependency it cannot fetch).
if ! in_ns env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$scratch/apt.out" 2>&1; then
  tail -n 20 "$scratch/apt.out" >&2
  fail "apt-get install under systemd failed"
fi

/usr/bin/gateway-sim --listen 127.0.0.1:0 >"$scratch/sim.out" 2>"$scratch/sim.err" &
sim_pid=$!
wait_for 10 "gateway-sim did not listen" grep -q '^listening ' "$scratch/sim.out"
port="$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/sim.out")"
mkdir -p /etc/gateway-console
printf 'GATEWAY_CONSOLE_ENDPOINT=SEA=127.0.0.1:%s,SEA-IP=127.0.0.1:%s,EU=127.0.0.1:%s\nGATEWAY_CONSOLE_OPTIONS=--connect SEA --reachability lan --metrics 127.0.0.1:0\n' \
  "$port" "$port" "$port" > "$env_file"

unit="gateway-console-probe@$name.service"
in_ns systemctl start "$unit" || fail "systemctl start $unit failed"
metrics_port() { in_ns journalctl -u "$unit" -o cat --no-pager | sed -n 's|.*metrics on http://127\.0\.0\.1:\([0-9]*\)/metrics.*|\1|p' | tail -1; }
has_metrics_port() { [ -n "$(metrics_port)" ]; }
wait_for 10 "$unit printed no metrics address" has_metrics_port
scrape() {
  exec 3<>"/dev/tcp/127.0.0.1/$(metrics_port)"
  printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  cat <&3 > "$scratch/metrics"
  exec 3<&-
}
# Ping must answer inside the sandbox wherever it answers root here.
need_ping=1
ping -c1 -W2 127.0.0.1 >/dev/null 2>&1 || { need_ping=0; echo "unit_under_systemd: ping fails here even as root: not required"; }
answered() {
  scrape
  grep -q '^gateway_console_link_up{endpoint="SEA"} 1$' "$scratch/metrics" || return 1
  [ "$need_ping" = 0 ] \
    || awk '/^gateway_console_pings_total\{.*result="received"/ { if ($2 >= 1) found = 1 } END { exit !found }' "$scratch/metrics"
}
wait_for 15 "the instance did not connect or ping did not answer" answered
echo "unit_under_systemd: $unit connected, ping answered ($(grep '^gateway_console_pings_total{.*received' "$scratch/metrics"))"

pid="$(in_ns systemctl show -p MainPID --value "$unit")"
status="$(in_ns cat "/proc/$pid/status")"
field() { sed -n "s/^$1:[[:space:]]*//p" <<< "$status" | awk '{ print $1 }'; }
[ "$(field Uid)" -ne 0 ] || fail "the console runs as root"
[ "$(field NoNewPrivs)" = 1 ] || fail "NoNewPrivs is $(field NoNewPrivs)"
[ "$(field Seccomp)" = 2 ] || fail "no system call filter (Seccomp: $(field Seccomp))"
# CAP_NET_RAW is bit 13.
for set in CapEff CapBnd CapAmb; do
  [ "$(field "$set")" = 0000000000002000 ] || fail "$set is $(field "$set"), not CAP_NET_RAW alone"
done
echo "unit_under_systemd: uid $(field Uid), NoNewPrivs 1, Seccomp 2, CAP_NET_RAW alone"

in_ns env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall "$deb" >/dev/null 2>&1 || fail "reinstall failed"
restarted() { local now; now="$(in_ns systemctl show -p MainPID --value "$unit")"; [ "$now" != 0 ] && [ "$now" != "$pid" ]; }
wait_for 10 "the reinstall did not restart $unit" restarted
echo "unit_under_systemd: the upgrade path restarted $unit"

in_ns env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq gateway-console >/dev/null 2>&1 || fail "purge failed"
[ "$(in_ns systemctl is-active "$unit")" = inactive ] || fail "$unit is $(in_ns systemctl is-active "$unit") after the purge"
[ "$(in_ns systemctl show -p LoadState --value "$unit")" = not-found ] || fail "systemd still has the unit loaded (no daemon-reload)"
for dir in /var/lib/gateway-console /var/lib/private/gateway-console; do
  if [ -e "$dir" ] || [ -L "$dir" ]; then fail "$dir is left after the purge"; fi
done
echo "unit_under_systemd: the purge stopped $unit, systemd forgot the unit, the state is gone"
