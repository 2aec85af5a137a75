#!/usr/bin/env bash
# Builds the demo build and runs the launcher against the demo studio on loopback.
# Without a display it runs under Xvfb, saves screenshots in build/demo-screenshots/ and
# stops; with a display it runs until the launcher is closed.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target velmora-launcher velmora-invoke velmora-sign velmora-demo-studio velmora-demo-zip velmora-demo-game

content="$top/build/demo-studio"
[ -f "$content/games.json" ] || scripts/demo-content.sh make "$content" "$top/build"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# The end-to-end tests use the same port; take turns with them.
exec 9>/tmp/velmora-e2e.lock
if ! flock -n 9; then
  echo "waiting for the end-to-end tests to finish with port 8787..."
  flock 9
fi
port=8787
build/bin/velmora-demo-studio --root "$content" --port "$port" >build/demo-studio.log 2>&1 &
pids+=($!)
sleep 0.5
if ! kill -0 "${pids[0]}" 2>/dev/null; then
  echo "the demo studio could not start:" >&2
  cat build/demo-studio.log >&2
  exit 1
fi
echo "demo studio on http://127.0.0.1:$port (publish a new game version with:"
echo "  scripts/demo-content.sh publish $content $top/build SLUG VERSION)"

if [ -n "${DISPLAY:-}" ]; then
  build/bin/velmora-launcher
  echo "launcher exited with code $?"
  exit 0
fi

shots="$top/build/demo-screenshots"
mkdir -p "$shots"
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1600x1000x24 >/dev/null 2>&1 &
pids+=($!)
sleep 1
DISPLAY=$display openbox >/dev/null 2>&1 &
pids+=($!)
DISPLAY=$display build/bin/velmora-launcher &
launcher=$!
pids+=($launcher)
# The splash once its logo has popped in: the screen's centre (the logo's, the splash being
# centred) lit, and the shot the same as the one before (the animation has settled).
splash="$shots/1-splash.png"
last=""
for _ in $(seq 120); do
  sleep 0.2
  DISPLAY=$display import -window root "$shots/.splash.png" 2>/dev/null || continue
  now=$(convert "$shots/.splash.png" -format '%#' info:)
  lit=$(convert "$shots/.splash.png" -crop 40x40+780+480 -format '%[fx:mean>0.25]' info:)
  if [ "$lit" = 1 ] && [ "$now" = "$last" ]; then break; fi
  last=$now
done
mv "$shots/.splash.png" "$splash"
sleep 6
# The pointer away from every card, as a player's rests outside the window.
DISPLAY=$display xdotool mousemove 1599 999
sleep 0.5
DISPLAY=$display import -window root "$shots/2-library.png"
echo "no display: screenshots saved in $shots"
