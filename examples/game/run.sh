#!/usr/bin/env bash
# Runs the game built in BUILD_DIR under Xvfb against the gateway at HOST:PORT for 900 frames
# (scripts/examples.sh calls it) and plays it with real X input (xdotool, through the XTEST
# extension): a stroke of no trigger (2,1,4) must open nothing, then the stroke
# 2,1,4,3 must open the console, then F1 must close it and F1 open it again, each checked on the
# game's standard output. Keeps the last frame (the console open) as BUILD_DIR/game.png and
# checks that the game's messages came back. Usage: run.sh BUILD_DIR HOST:PORT
# Inside the display (internal): run.sh --play BUILD_DIR HOST:PORT OUT_FILE
set -euo pipefail

if [ "${1:-}" != --play ]; then
  build="$1" gateway="$2"
  command -v xdotool >/dev/null || { echo "game run: xdotool is missing (bash scripts/install-deps.sh)" >&2; exit 1; }
  out="$(mktemp)"
  trap 'rm -f "$out"' EXIT
  xvfb-run -a -s "-screen 0 1280x720x24 -noreset" bash "$0" --play "$build" "$gateway" "$out"
  cat "$out"
  grep -Eq '^game: sent [1-9][0-9]* messages, [1-9][0-9]* came back' "$out"
  [ -s "$build/game.png" ]
  echo "game: screenshot $build/game.png"
  exit 0
fi

build="$2" gateway="$3" out="$4"
"$build/game" --gateway "$gateway" --frames 900 --screenshot "$build/game.png" >"$out" 2>&1 &
game=$!
fail() {
  echo "game run: $*" >&2
  echo "game run: the game wrote:" >&2
  sed 's/^/  /' "$out" >&2
  kill "$game" 2>/dev/null || true
  exit 1
}
# Waits up to 20 s for the game to have written LINE (a fixed string) COUNT times in all.
wait_for() {
  local line="$1" count="$2"
  for _ in $(seq 200); do
    [ "$(grep -cxF "game: $line" "$out" || true)" -ge "$count" ] && return 0
    kill -0 "$game" 2>/dev/null || fail "the game ended before it wrote \"$line\""
    sleep 0.1
  done
  fail "no \"$line\" within 20 s"
}
# Draws a stroke with the left button held through the given quadrants of the 1280x720 screen
# (1 upper right, 2 upper left, 3 lower left, 4 lower right), three points in each, a tenth of a
# second apart: the game sees the pointer in a frame of its own at each (about 60 a second). The
# moves with the button held are relative ones (XTEST motion, as a mouse makes): SDL reads the
# pointer of a held button from its own state, which a warp of the pointer does not change.
stroke() {
  local -A xs=([1]=960 [2]=320 [3]=320 [4]=960) ys=([1]=280 [2]=280 [3]=480 [4]=480)
  local args=() q d x y cx="" cy=""
  for q in "$@"; do
    for d in -40 0 40; do
      x=$((xs[$q] + d)) y=$((ys[$q] + d / 2))
      if [ -z "$cx" ]; then
        args+=(mousemove "$x" "$y" sleep 0.1 mousedown 1)
      else
        args+=(mousemove_relative -- $((x - cx)) $((y - cy)))
      fi
      cx=$x cy=$y
      args+=(sleep 0.1)
    done
  done
  xdotool "${args[@]}" mouseup 1 sleep 0.2
}

wait_for "draw the stroke 2,1,4,3 or press F1 to open the console" 1
stroke 2 1 4
stroke 2 1 4 3
wait_for "the stroke 2,1,4,3 opened the console" 1
# Pointer over the window: the X server sends the keys to the window under it.
xdotool key F1
wait_for "F1 closed the console" 1
xdotool key F1
wait_for "F1 opened the console" 1
wait "$game" || fail "the game exited with status $?"
# One opening by the stroke: the first stroke opened nothing and left nothing behind in the
# second; the key presses came after it.
expected="$(printf '%s\n' "game: the stroke 2,1,4,3 opened the console" "game: F1 closed the console" \
  "game: F1 opened the console")"
[ "$(grep -E '^game: (the stroke|F1) ' "$out")" = "$expected" ] || fail "the console opened otherwise than drawn and pressed"
echo "game run: the stroke 2,1,4,3 opened the console and F1 closed and opened it (a stroke 2,1,4 opened nothing)" >>"$out"
