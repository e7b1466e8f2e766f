#!/usr/bin/env bash
# Sets up, builds and runs every test. Usage: scripts/test.sh [preset...] (default: debug asan tsan)
# Presets: debug, release, asan (ASan + UBSan), tsan. A sanitizer report fails the test it is in.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(debug asan tsan)
jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "== $preset: build"
  bash scripts/build.sh "$preset"
  echo "== $preset: test"
  # Network cases mostly wait on timers: run more of them than there are cores.
  ctest --preset "$preset" -j "$(( jobs * 2 > 8 ? jobs * 2 : 8 ))"
done
