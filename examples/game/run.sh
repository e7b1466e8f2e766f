#!/usr/bin/env bash
# Runs the game built in BUILD_DIR under Xvfb against the gateway at HOST:PORT for 240 frames
# (scripts/examples.sh calls it), keeps the last frame as BUILD_DIR/game.png and checks that the
# game's messages came back. Usage: run.sh BUILD_DIR HOST:PORT
set -euo pipefail
build="$1" gateway="$2"
out="$(xvfb-run -a -s "-screen 0 1280x720x24 -noreset" "$build/game" --gateway "$gateway" --frames 240 \
        --screenshot "$build/game.png")"
echo "$out"
grep -Eq '^game: sent [1-9][0-9]* messages, [1-9][0-9]* came back' <<< "$out"
[ -s "$build/game.png" ]
echo "game: screenshot $build/game.png"
