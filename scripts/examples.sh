#!/usr/bin/env bash
# Builds the project, installs it into a staging prefix (not the build tree), compiles each
# installed header alone against the prefix, builds every example (examples/*/ with a
# CMakeLists.txt) against that prefix alone, and runs each example that has a run.sh against
# gateway-sim (from the build) on 127.0.0.1: examples/NAME/run.sh BUILD_DIR HOST:PORT, where
# BUILD_DIR is the example's build folder. Non-zero on any failure.
# Usage: scripts/examples.sh   (JOBS=N: build jobs, default 6; BUILD=folder, default build/examples)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build/examples}"
jobs="${JOBS:-6}"
scratch="$(mktemp -d)"
prefix="$scratch/prefix"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "examples: $*" >&2; exit 1; }

cmake -S . -B "$build/project" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGC_BUILD_TESTS=OFF -DGC_WERROR=ON >/dev/null
cmake --build "$build/project" -j "$jobs"
cmake --install "$build/project" --prefix "$prefix" >/dev/null
echo "examples: installed into a staging prefix"
# Each installed header compiles alone from the prefix: none includes one that is not installed.
include="$prefix/include/gateway-console"
bad="$(cd "$include" && find . -name '*.h' -o -name '*.hpp' | sed 's|^\./||' | LC_ALL=C sort | xargs -P "$jobs" -I{} \
  sh -c 'echo "#include \"$1\"" | c++ -std=c++20 -fsyntax-only -DASIO_NO_DEPRECATED -I"$2" -x c++ - >/dev/null 2>&1 || echo "$1"' sh {} "$include")"
[ -z "$bad" ] || fail "installed headers that do not compile alone from the prefix: $bad"
echo "examples: $(find "$include" -name '*.h' -o -name '*.hpp' | wc -l) installed headers compile alone"

"$build/project/bin/gateway-sim" --listen 127.0.0.1:0 >"$scratch/sim.out" 2>"$scratch/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^listening ' "$scratch/sim.out" && break; sleep 0.1; done
gateway="$(sed -n 's/^listening \(127\.0\.0\.1:[0-9]*\)$/\1/p' "$scratch/sim.out")"
[ -n "$gateway" ] || fail "gateway-sim did not listen: $(cat "$scratch/sim.err")"

built=0
for dir in examples/*/; do
  name="$(basename "$dir")"
  [ -f "$dir/CMakeLists.txt" ] || continue
  # The prefix alone: no path into this tree or its build.
  cmake -S "$dir" -B "$build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >/dev/null \
    || fail "$name: configure against the staging prefix failed"
  cmake --build "$build/$name" -j "$jobs" || fail "$name: build failed"
  built=$((built + 1))
  if [ -f "$dir/run.sh" ]; then
    bash "$dir/run.sh" "$build/$name" "$gateway" || fail "$name: run.sh failed (above)"
    echo "examples: $name ran against gateway-sim at $gateway"
  else
    echo "examples: $name built (it has no run.sh)"
  fi
done
[ "$built" -gt 0 ] || fail "no example was found under examples/"
echo "examples: $built built against the staging prefix"
