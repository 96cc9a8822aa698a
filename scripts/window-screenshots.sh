#!/usr/bin/env bash
# Takes the pictures of the server's window and of its status page shown
# in the README (docs/images/): the window under a real X server (Xvfb)
# with a notification-area panel (trayer), in each state a person meets and
# with each box, and the status page as headless Chromium shows it.
#
# Usage: scripts/window-screenshots.sh [build folder]   (default: build)
# Needs the targets host_window_tests and tarvoserver built, the Firebird
# server running, and the packages xvfb, trayer and chromium
# (scripts/install-deps.sh). DISPLAY_NUMBER (default :143) and PAGE_PORT
# (default 43080) choose the display and the status page's port.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
display=${DISPLAY_NUMBER:-:143}
page_port=${PAGE_PORT:-43080}
out=$root/docs/images
work=$(mktemp -d /tmp/tarvo-screenshots.XXXXXX)

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A desktop of a usual laptop's size; the panel along the bottom edge.
Xvfb "$display" -screen 0 1024x640x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
DISPLAY=$display trayer --edge bottom --align right --widthtype request --height 28 --SetDockType true \
  --transparent false --tint 0xd8d8d8 >"$work/trayer.log" 2>&1 &
pids+=($!)
sleep 1

# One program run each, so that each starts from a fresh configuration.
for pictures in SettingsBoxesTest.ScreenshotsOfEachState 'WindowScreenshots.*'; do
  DISPLAY=$display QT_QPA_PLATFORM=xcb TARVO_WINDOW_SCREENSHOTS=$out \
    "$build/tests/host_window_tests" --gtest_filter="$pictures"
done

# The status page of a server whose database path is wrong: the failed
# check with the path beside it. The program reads tarvoserver.ini from its
# own folder, so it runs from a copy.
cp "$build/bin/tarvoserver" "$work/"
printf 'TARVO-SERVER-PORT=%s\r\nDATENBANKPFAD=localhost/3050:/var/lib/tarvo/mandant1.fdb\r\nINFOLOG=JA\r\nWEBPLATTFORM-URL=http://127.0.0.1:1\r\n' \
  "$page_port" >"$work/tarvoserver.ini"
env -u DISPLAY -u WAYLAND_DISPLAY TARVO_IP_ECHO_URL=http://127.0.0.1:1/ "$work/tarvoserver" --AUTOSTART \
  >"$work/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://localhost:$page_port/" && break; sleep 0.1; done
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --window-size=900,760 \
  --user-data-dir="$work/chromium" --screenshot="$out/statusseite.png" "http://localhost:$page_port/" \
  >"$work/chromium.log" 2>&1
echo "window-screenshots: pictures in $out"
