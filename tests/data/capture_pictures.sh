#!/usr/bin/env bash
# Remakes the screen pictures of the tile codec tests: an X server (Xvfb)
# shows real X programs and `xwd` captures the screen. Needs xvfb, xterm and
# x11-apps; the tests themselves only read the files written here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp &
xvfb=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

python3 "$here/capture_pictures.py" scene "$work/scene.xwd" 800 600

# An xterm filling the screen with text.
xterm -geometry 132x46+0+0 -fa '' -e sh -c 'ls -l /usr/bin | head -80; sleep 30' &
term=$!
sleep 2
xwd -root -silent >"$work/xterm.xwd"
kill $term

# A picture shown full screen.
xwud -in "$work/scene.xwd" &
view=$!
sleep 2
xwd -root -silent >"$work/picture.xwd"
kill $view

python3 "$here/capture_pictures.py" ppm "$work/xterm.xwd" "$work/xterm.ppm"
python3 "$here/capture_pictures.py" ppm "$work/picture.xwd" "$work/picture.ppm"
lz4 -q -9 -f "$work/xterm.ppm" "$here/screen_xterm.ppm.lz4"
lz4 -q -9 -f "$work/picture.ppm" "$here/screen_picture.ppm.lz4"
