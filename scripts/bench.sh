#!/usr/bin/env bash
# Sets up, builds (the bench preset: Release) and runs every benchmark, then prints one table of
# our figures beside their references from the same run, with the goals and whether they are met.
#
# Usage: scripts/bench.sh [--repetitions N] [--update-readme]
#   --repetitions N   repetitions of every benchmark (default 5; the table uses their medians)
#   --update-readme   also write the table and the machine's facts into bench/README.md
# The window benchmarks need a display: without $DISPLAY the runs go under xvfb-run.
# Results: build/bench/results/<executable>.json (Google Benchmark JSON) and .txt (its console).
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=5
update_readme=0
stage=all
while [ $# -gt 0 ]; do
  case "$1" in
    --repetitions) repetitions="$2"; shift 2 ;;
    --update-readme) update_readme=1; shift ;;
    --run-stage) stage=run; shift ;;  # internal: the runs alone, already under a display
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

bin=build/bench/bin
results=build/bench/results

run_all() {
  local exe name
  for exe in "$bin"/bench_*; do
    [ -x "$exe" ] || continue
    name=$(basename "$exe")
    echo "== $name" >&2
    # Repetitions interleaved at random, so that a slow spell of a shared machine falls on
    # ours and the references alike.
    if ! "$exe" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
        --benchmark_out="$results/$name.json" --benchmark_out_format=json >"$results/$name.txt" 2>&1; then
      echo "bench.sh: $name failed; see $results/$name.txt" >&2
    fi
  done
}

if [ "$stage" = run ]; then
  run_all
  exit 0
fi

bash scripts/install-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"

rm -rf "$results"
mkdir -p "$results"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
display="\$DISPLAY=${DISPLAY:-}"
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  display="Xvfb 1280x800x24 (xvfb-run)"
  xvfb-run -a -s "-screen 0 1280x800x24 -noreset" bash "$0" --run-stage --repetitions "$repetitions"
else
  run_all
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/bench/CMakeCache.txt)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' build/bench/CMakeCache.txt)
python3 - "$results/facts.json" <<EOF
import json, sys
facts = {
    "date": "$(date -u '+%Y-%m-%d %H:%M UTC')",
    "host_cpus": "$(nproc)",
    "cpu_model": "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)",
    "load_before": "$load_before",
    "load_after": "$load_after",
    "kernel": "$(uname -r)",
    "compiler": "$("$cxx" --version | head -1)",
    "build_type": "$build_type",
    "repetitions": "$repetitions (medians)",
    "display": "$display",
}
json.dump(facts, open(sys.argv[1], "w"), indent=1)
EOF

report_args=("$results" --facts "$results/facts.json")
[ "$update_readme" = 1 ] && report_args+=(--readme bench/README.md)
python3 bench/report.py "${report_args[@]}"
