#!/usr/bin/env bash
# Sets up, builds and runs every test. Usage: scripts/test.sh [preset...] (default: debug asan tsan)
# Presets: debug, release, asan (ASan + UBSan), tsan, arm64. A sanitizer report fails the test it is in.
# arm64 is the aarch64 cross build, tested under qemu-user by scripts/test-arm64.sh (its packages
# are installed only when it is asked for); GC_ARM64_SET=ci runs its smaller CI set.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -eq 0 ] && presets=(debug asan tsan)
deps=()
for preset in "${presets[@]}"; do
  if [ "$preset" = arm64 ]; then deps=(arm64); fi
done
bash scripts/install-deps.sh "${deps[@]}"
jobs=$(nproc)
for preset in "${presets[@]}"; do
  if [ "$preset" = arm64 ]; then
    bash scripts/test-arm64.sh "${GC_ARM64_SET:-full}"
    continue
  fi
  echo "== $preset: build"
  bash scripts/build.sh "$preset"
  echo "== $preset: test"
  # Network cases mostly wait on timers: run more of them than there are cores.
  ctest --preset "$preset" -j "$(( jobs * 2 > 8 ? jobs * 2 : 8 ))"
done
