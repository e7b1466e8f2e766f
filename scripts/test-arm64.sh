#!/usr/bin/env bash
# The arm64 build, tested on this machine under qemu-user. Usage: scripts/test-arm64.sh [full|ci]
# Both sets build the whole tree (every program, test and man page).
#   full (default)  runs every test that needs no display (the *_window executables need one),
#                   less scripts/arm64-skips.txt, then the headless end-to-end run of the two
#                   programs
#   ci              runs the wire, log and runtime tests, the metrics tests (every test whose name
#                   has Metrics, and the scrape of the headless console by Prometheus) and the
#                   end-to-end run (what .ci/run does: it fits CI's time on 2 cores)
# Expects the arm64 packages (scripts/install-deps.sh arm64).
set -euo pipefail
cd "$(dirname "$0")/.."
set_=${1:-full}
jobs=$(nproc)

case "$set_" in
  full) labels='.'; names='' ;;
  ci) labels='^(test_wire|test_log|test_runtime|test_runtime_before_init)$'
      names='Metrics|^PrometheusScrape\.' ;;
  *) echo "test-arm64: unknown set '$set_' (full or ci)" >&2; exit 2 ;;
esac

echo "== arm64 ($set_): build"
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j "$jobs"

# The skip list: one exact ctest name a line, each printed with its reason.
skips=()
while IFS= read -r line; do
  case "$line" in ''|'#'*) continue ;; esac
  name=${line%% | *}
  echo "skipped under emulation: $name (${line#* | })"
  skips+=("$(printf '%s' "$name" | sed 's/[][\.*^$()+?{}|/]/\\&/g')")
done < scripts/arm64-skips.txt
exclude="^($(IFS='|'; echo "${skips[*]}"))\$"

echo "== arm64 ($set_): test under qemu-aarch64-static"
# One test a core: emulated, each case needs many times the CPU it needs natively, and cores
# shared by more cases would stretch them past their timing bounds.
ctest --preset arm64 -j "$jobs" -L "$labels" -LE '_window$' -E "$exclude"
if [ -n "$names" ]; then
  # A second run: ctest's -L and -R would have to hold both, and these are in other executables.
  echo "== arm64 ($set_): the metrics tests under qemu-aarch64-static"
  ctest --preset arm64 -j "$jobs" -R "$names" -LE '_window$' -E "$exclude"
fi

echo "== arm64 ($set_): end-to-end, gateway-console against gateway-sim on 127.0.0.1"
bash scripts/e2e-headless.sh build/arm64 qemu-aarch64-static
