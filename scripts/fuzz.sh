#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer with ASan and UBSan) and runs every fuzz target for a
# while, one after another, each from its committed seeds into a scratch corpus.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#        scripts/fuzz.sh --build-only [TARGET...]
#   SECONDS       run time of each target (default 60)
#   TARGET        fuzz_frame_reader, fuzz_socket_stream (default: both)
#   --build-only  builds the targets and runs nothing (what CI does, so that a change that breaks
#                 them is seen)
# Scratch corpora and crash files go to fuzz/corpus-work/ (ignored by git). Exits non-zero when a
# target found a crash, a leak or a hang; the log of each run is fuzz/corpus-work/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  seconds=0
else
  seconds="${1:-60}"
fi
shift || true
targets=("$@")
declare -A seeds=([fuzz_frame_reader]=fuzz/wire/corpus [fuzz_socket_stream]=fuzz/socket/corpus)
if [ ${#targets[@]} -eq 0 ]; then targets=(fuzz_frame_reader fuzz_socket_stream); fi

case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number" >&2; exit 2 ;;
esac
for t in "${targets[@]}"; do
  if [ -z "${seeds[$t]:-}" ]; then echo "fuzz.sh: unknown target $t" >&2; exit 2; fi
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"
[ "$build_only" = 1 ] && exit 0

status=0
for t in "${targets[@]}"; do
  seed="${seeds[$t]}"
  work="fuzz/corpus-work/$t"
  mkdir -p "$work"
  echo "== $t for ${seconds}s (log: fuzz/corpus-work/$t.log)"
  # -timeout: one input that takes longer is a hang (the socket target's own waits end at 10 s).
  if build/fuzz/bin/"$t" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix=fuzz/corpus-work/ "$work" "$seed" > "fuzz/corpus-work/$t.log" 2>&1; then
    grep -E '^#[0-9]+.*DONE|stat::number_of_executed_units|stat::peak_rss_mb' "fuzz/corpus-work/$t.log" || true
  else
    echo "fuzz.sh: $t failed; see fuzz/corpus-work/$t.log and the crash-* files in fuzz/corpus-work/" >&2
    status=1
  fi
done
exit $status
