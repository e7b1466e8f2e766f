#!/usr/bin/env bash
# The maintainer scripts (deploy/debian/postinst, prerm, postrm) as dpkg runs them, for each of
# dpkg's actions, once with systemd running and once without it (a chroot, a container): which
# systemctl and deb-systemd-invoke calls they make, and what a purge deletes. Each case runs in a
# mount namespace of its own with tmpfs over /run and /var/lib (so /run/systemd/system can be
# made or not, and the purge deletes only the case's own folders), with stand-ins for systemctl
# and deb-systemd-invoke that record their arguments. Skipped (77) where no mount namespace can
# be made (a container without CAP_SYS_ADMIN and without user namespaces).
# Usage: maintainer_scripts_test.sh [DIR]   (DIR holds postinst, prerm, postrm; default deploy/debian)
set -euo pipefail
dir="$(cd "${1:-$(dirname "$0")/../../deploy/debian}" && pwd)"
if [ "${GC_IN_NAMESPACE:-}" != 1 ]; then
  ns=(unshare --mount)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --map-root-user --mount)
  if ! "${ns[@]}" true 2>/dev/null; then
    echo "skipped: no mount namespace can be made here (${ns[*]})"
    exit 77
  fi
  exec env GC_IN_NAMESPACE=1 "${ns[@]}" bash "$0" "$dir"
fi

fake="$(mktemp -d)"
trap 'rm -rf "$fake"' EXIT
for tool in systemctl deb-systemd-invoke; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$tool" "$fake" > "$fake/$tool"
  chmod +x "$fake/$tool"
done
mount --make-rprivate / 2>/dev/null || true

failures=0
# case: SYSTEMD(yes|no) SCRIPT ARGS... ; EXPECTED calls, one a line ("" for none)
check() {
  local systemd="$1" script="$2" args="$3" want="$4"
  mount -t tmpfs gc-run /run
  mount -t tmpfs gc-var-lib /var/lib
  [ "$systemd" = yes ] && mkdir -p /run/systemd/system
  mkdir -p /var/lib/private/gateway-console/sea
  ln -s private/gateway-console /var/lib/gateway-console
  : > "$fake/calls"
  # shellcheck disable=SC2086 # ARGS are dpkg's words
  if ! PATH="$fake:$PATH" sh "$dir/$script" $args; then
    echo "FAIL: $script $args (systemd $systemd) exited non-zero"; failures=$((failures + 1))
  fi
  local got
  got="$(cat "$fake/calls")"
  if [ "$script $args" = "postrm purge" ]; then
    [ -e /var/lib/gateway-console ] || [ -e /var/lib/private/gateway-console ] && got+=$'\n'"state left"
  elif [ ! -d /var/lib/private/gateway-console/sea ]; then
    got+=$'\n'"state deleted"
  fi
  if [ "$got" != "$want" ]; then
    echo "FAIL: $script $args (systemd $systemd):"
    echo "  want: ${want//$'\n'/ | }"
    echo "  got:  ${got//$'\n'/ | }"
    failures=$((failures + 1))
  fi
  umount /var/lib /run
}

reload="systemctl --system daemon-reload"
restart="deb-systemd-invoke try-restart gateway-console-probe@*.service"
stop="deb-systemd-invoke stop gateway-console-probe@*.service"
cases=(
  "yes|postinst|configure|$reload"
  "yes|postinst|configure 0.1.0-1|$reload"$'\n'"$restart"
  "yes|postinst|abort-upgrade 0.1.0-1|"
  "yes|prerm|remove|$stop"
  "yes|prerm|upgrade 0.1.0-2|"
  "yes|postrm|remove|$reload"
  "yes|postrm|purge|$reload"
  "yes|postrm|upgrade 0.1.0-2|"
  "no|postinst|configure|"
  "no|postinst|configure 0.1.0-1|"
  "no|prerm|remove|"
  "no|postrm|remove|"
  "no|postrm|purge|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r systemd script args want <<< "${c%%$'\n'*}"
  [[ "$c" == *$'\n'* ]] && want+=$'\n'"${c#*$'\n'}"
  check "$systemd" "$script" "$args" "$want"
done
[ "$failures" -eq 0 ] || { echo "$failures of ${#cases[@]} cases failed"; exit 1; }
echo "maintainer scripts: ${#cases[@]} cases as expected"
