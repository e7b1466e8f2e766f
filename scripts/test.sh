#!/usr/bin/env bash
# Sets up, builds and runs every test. Usage: scripts/test.sh [preset...] (default: debug)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(debug)
for preset in "${presets[@]}"; do
  echo "== $preset: build"
  bash scripts/build.sh "$preset"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$(( $(nproc) * 2 ))"
done
