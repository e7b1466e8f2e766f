#!/usr/bin/env bash
# Builds the packages (scripts/package.sh) and checks them as a distribution would, then on this
# machine (root or sudo):
#   - each package's files against tests/install/packages/PACKAGE.files, no path in two packages,
#     each -dbgsym package holding exactly the debug files of its package's build ids;
#   - gateway-console's Depends, and everything they pull in, have nothing of the window's
#     libraries (SDL2, GL, GLX, X11, Dear ImGui);
#   - lintian on every package: any error (E:) fails, the rest is printed;
#   - the maintainer scripts (tests/install/maintainer_scripts_test.sh, as packaged);
#   - gateway-console installed alone with apt-get (its maintainer scripts run where systemd may
#     not be the running init), then: --version, the man pages, the unit (systemd-analyze verify,
#     and its security exposure at most 2.9), the rules, and one headless run against the
#     installed gateway-sim on 127.0.0.1 as the unit runs it (an unprivileged user, no new
#     privileges, CAP_NET_RAW ambient and nothing else), with the ping program answering;
#   - gateway-console-window installed on top: --version and a short headless run;
#   - gateway-console-dev installed on top, examples/bot built against it (/usr alone) and run
#     against the installed gateway-sim;
#   - all three purged, and nothing of theirs left (their files, /var/lib/gateway-console);
#   - where a PID and mount namespace can be made, the probe package under systemd booted in them
#     (tests/install/unit_under_systemd.sh): an instance of the unit connects and pings, an
#     upgrade restarts it, a purge stops it.
# KEEP_PACKAGE=1 leaves them installed. Usage: scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
fail() { echo "package-check: $*" >&2; exit 1; }
say() { echo "package-check: $*"; }

mapfile -t built < <(bash scripts/package.sh | grep -E '\.d?deb$')
probe="" window="" dev=""
for f in "${built[@]}"; do
  case "$(basename "$f")" in
    gateway-console_*.deb) probe="$PWD/$f" ;;
    gateway-console-window_*.deb) window="$PWD/$f" ;;
    gateway-console-dev_*.deb) dev="$PWD/$f" ;;
  esac
done
[ -n "$probe" ] && [ -n "$window" ] && [ -n "$dev" ] || fail "scripts/package.sh made ${built[*]}"

scratch="$(mktemp -d)"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  $SUDO rm -rf "$scratch"
  if [ "${KEEP_PACKAGE:-0}" != 1 ]; then
    $SUDO apt-get purge -y -qq gateway-console-dev gateway-console-window gateway-console >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
export DEBIAN_FRONTEND=noninteractive

# --- The packages' contents.
files_of() { dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | LC_ALL=C sort; }
for deb in "$probe" "$window" "$dev"; do
  pkg="$(dpkg-deb --field "$deb" Package)"
  files_of "$deb" > "$scratch/$pkg.files"
  if ! diff -u "tests/install/packages/$pkg.files" "$scratch/$pkg.files"; then
    fail "$pkg's files are not tests/install/packages/$pkg.files (- expected, + packaged)"
  fi
done
for f in "${built[@]}"; do
  [[ "$f" == *.ddeb ]] || continue
  pkg="$(dpkg-deb --field "$f" Package)"
  want="$(for id in $(dpkg-deb --field "$f" Build-Ids); do echo "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"; done
          echo "usr/share/doc/$pkg")"
  files_of "$f" > "$scratch/$pkg.files"
  [ "$(LC_ALL=C sort <<< "$want")" = "$(cat "$scratch/$pkg.files")" ] \
    || fail "$pkg has $(tr '\n' ' ' < "$scratch/$pkg.files"), not the debug files of its build ids and its doc link"
  link="$(dpkg-deb --contents "$f" | awk -v p="./usr/share/doc/$pkg" '$6 == p { print $8 }')"
  [ "$link" = "${pkg%-dbgsym}" ] || fail "$pkg's /usr/share/doc/$pkg links to '$link', not ${pkg%-dbgsym}"
  # Its build ids are those of its package's programs.
  parent="$([ "$pkg" = gateway-console-dbgsym ] && echo "$probe" || echo "$window")"
  mkdir "$scratch/$pkg.root"
  dpkg-deb --extract "$parent" "$scratch/$pkg.root"
  ids="$(readelf -n "$scratch/$pkg.root"/usr/bin/* | sed -n 's/.*Build ID: //p' | LC_ALL=C sort | tr '\n' ' ')"
  [ "$ids" = "$(dpkg-deb --field "$f" Build-Ids | tr ' ' '\n' | LC_ALL=C sort | tr '\n' ' ')" ] \
    || fail "$pkg's build ids are not those of $(basename "$parent")'s programs ($ids)"
done
dup="$(cat "$scratch"/*.files | LC_ALL=C sort | uniq -d)"
[ -z "$dup" ] || fail "paths in two packages: $dup"
say "contents as listed in tests/install/packages/, no path in two packages"

# --- What a probe pulls in.
window_libs='^(libsdl2|libgl|libglx|libx11|libimgui)'
depends="$(dpkg-deb --field "$probe" Depends)"
say "gateway-console Depends: $depends"
if tr ',|' '\n\n' <<< "$depends" | sed 's/^ *//' | grep -E "$window_libs"; then
  fail "gateway-console depends on a library of the window (above)"
fi

# --- lintian.
lintian_rc=0
lintian --fail-on error "${built[@]}" > "$scratch/lintian.txt" 2>&1 || lintian_rc=$?
grep -v '^running with root privileges' "$scratch/lintian.txt" || true
[ "$lintian_rc" -eq 0 ] || fail "lintian found errors (E: above)"
say "lintian: no errors"

# --- The maintainer scripts, as packaged.
dpkg-deb --control "$probe" "$scratch/control"
rc=0
bash tests/install/maintainer_scripts_test.sh "$scratch/control" || rc=$?
[ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || fail "the packaged maintainer scripts do not act as expected"

# --- The probe package, alone.
$SUDO apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "$probe" >/dev/null
pulled="$(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
            --no-replaces --no-enhances --no-pre-depends gateway-console | sed -n 's/^\([^ <].*\)$/\1/p' | LC_ALL=C sort -u)"
if grep -E "$window_libs" <<< "$pulled"; then
  fail "gateway-console pulls in a library of the window (above) through its dependencies"
fi
say "gateway-console pulls in $(wc -l <<< "$pulled") packages, none of the window's"

version="$(/usr/bin/gateway-console --version)"
[[ "$version" == "gateway-console "* ]] || fail "--version printed '$version'"
say "$version"
for page in gateway-console gateway-sim; do man -w "$page" >/dev/null || fail "no man page $page"; done
unit=/usr/lib/systemd/system/gateway-console-probe@.service
[ -f "$unit" ] || fail "no systemd unit"
if command -v systemd-analyze >/dev/null; then
  cp "$unit" "$scratch/gateway-console-probe@check.service"
  systemd-analyze verify "$scratch/gateway-console-probe@check.service" || fail "systemd-analyze verify failed"
  if exposure="$(systemd-analyze security --offline=yes "$scratch/gateway-console-probe@check.service" 2>/dev/null | tail -1)"; then
    score="$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<< "$exposure")"
    say "systemd-analyze security: $score ($exposure)"
    awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.9) }' || fail "the unit's exposure is above 2.9: $exposure"
  fi
else
  say "systemd-analyze is not installed: the unit was not verified"
fi
rules=/usr/share/gateway-console/prometheus/gateway-console.rules.yml
[ -f "$rules" ] || fail "no rules file"
if command -v promtool >/dev/null; then promtool check rules "$rules" >/dev/null || fail "promtool check rules failed"; fi

# One headless run of the installed console against the installed simulator, every endpoint on
# it (no name to resolve), as the unit runs it: another user, no new privileges (so ping's file
# capability is void), CAP_NET_RAW ambient and bounding nothing else.
/usr/bin/gateway-sim --listen 127.0.0.1:0 >"$scratch/sim.out" 2>"$scratch/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening ' "$scratch/sim.out" && break; sleep 0.1; done
port="$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/sim.out")"
[ -n "$port" ] || fail "gateway-sim did not listen: $(cat "$scratch/sim.err")"
probe_uid=61999
mkdir -m 0700 "$scratch/data"
$SUDO chown "$probe_uid:$probe_uid" "$scratch/data"
chmod 0755 "$scratch"
as_unit=($SUDO setpriv --reuid "$probe_uid" --regid "$probe_uid" --clear-groups --no-new-privs
         --inh-caps -all,+net_raw --ambient-caps -all,+net_raw --bounding-set -all,+net_raw)
run_console() {
  local program="$1" out="$2"
  shift 2
  local rc=0
  "${as_unit[@]}" "$program" --headless --endpoint "SEA=127.0.0.1:$port" --endpoint "SEA-IP=127.0.0.1:$port" \
    --endpoint "EU=127.0.0.1:$port" --reachability lan --connect SEA --data-dir "$scratch/data" \
    --stats-json - "$@" >"$out.out" 2>"$out.err" || rc=$?
  [ "$rc" -eq 0 ] || fail "$program's headless run ended with $rc: $(cat "$out.err")"
  grep -q 'Connect success>SEA' "$out.out" || fail "$program did not connect"
  grep -q '"connectStatus": ' "$out.out" || fail "$program wrote no statistics"
}
# The ping program must answer under that identity wherever it answers root: a machine whose
# sandbox gives no ICMP at all (no CAP_NET_RAW, no ICMP datagram range) says so and goes on.
ping_gate=(--fail-if 'ping.received<1')
if ! ping -c1 -W2 127.0.0.1 >/dev/null 2>&1; then
  say "ping 127.0.0.1 fails here even as $(id -un): the run does not require ping to answer"
  ping_gate=()
fi
run_console /usr/bin/gateway-console "$scratch/console" --run-for 5 --metrics 127.0.0.1:0 \
  --fail-if 'state!=connected' --fail-if 'heartbeat.count<1' "${ping_gate[@]}"
if [ ${#ping_gate[@]} -gt 0 ] && ! grep -q '^== Ping: system ok' "$scratch/console.out"; then
  fail "the ping program did not answer under the unit's identity: $(grep '^== Ping' "$scratch/console.out" | tail -1)"
fi
say "$(basename "$probe") installed and ran (as uid $probe_uid, no new privileges, CAP_NET_RAW ambient)"

# --- The window package on top.
$SUDO apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "$window" >/dev/null
version="$(/usr/bin/gateway-console-window --version)"
[[ "$version" == "gateway-console "* ]] || fail "gateway-console-window --version printed '$version'"
man -w gateway-console-window >/dev/null || fail "no man page gateway-console-window"
run_console /usr/bin/gateway-console-window "$scratch/window" --run-for 2 --fail-if 'state!=connected'
say "$(basename "$window") installed and ran headless"

# --- The dev package on top: the bot example built against what it installed, and run.
$SUDO apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "$dev" >/dev/null
say "gateway-console-dev Depends: $(dpkg-deb --field "$dev" Depends)"
cmake -S examples/bot -B "$scratch/bot" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$scratch/bot.log" 2>&1 \
  && cmake --build "$scratch/bot" >>"$scratch/bot.log" 2>&1 || fail "examples/bot did not build against the dev package: $(cat "$scratch/bot.log")"
bash examples/bot/run.sh "$scratch/bot" "127.0.0.1:$port" >"$scratch/bot.out" 2>&1 \
  || fail "examples/bot built against the dev package failed against the installed gateway-sim: $(cat "$scratch/bot.out")"
say "$(basename "$dev") installed; examples/bot built against it and ran: $(grep '^heartbeat round trip' "$scratch/bot.out")"

# --- Purged: nothing of theirs left.
[ "${KEEP_PACKAGE:-0}" = 1 ] && exit 0
$SUDO apt-get purge -y -qq -o DPkg::Lock::Timeout=300 gateway-console-dev gateway-console-window gateway-console >/dev/null
for pkg in gateway-console gateway-console-window gateway-console-dev; do
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv "not-installed"; then
    fail "$pkg is still known to dpkg: $(dpkg-query -W -f='${Status}' "$pkg")"
  fi
  while read -r path; do
    if [ -e "/$path" ] || [ -L "/$path" ]; then fail "/$path is left after the purge"; fi
  done < "tests/install/packages/$pkg.files"
done
for dir in /usr/share/doc/gateway-console /usr/share/doc/gateway-console-window /usr/share/doc/gateway-console-dev \
           /usr/include/gateway-console /usr/lib/*/cmake/gateway-console /usr/share/gateway-console \
           /var/lib/gateway-console /var/lib/private/gateway-console; do
  if [ -e "$dir" ] || [ -L "$dir" ]; then fail "$dir is left after the purge"; fi
done
say "purged, nothing left"

# --- The probe package under a running systemd, where one can be booted in a namespace.
rc=0
$SUDO bash tests/install/unit_under_systemd.sh "$probe" || rc=$?
case "$rc" in
  0) say "the unit ran under systemd: connected, ping answered, restarted by an upgrade, stopped by the purge" ;;
  77) say "the unit was not run under systemd here (above)" ;;
  *) fail "the unit under systemd failed (above)" ;;
esac
