#!/usr/bin/env bash
# Takes the screenshots under docs/screenshots/ (README, "Screenshots"),
# each in a private network namespace against the stand-in, logged in as
# the page would log in, with the stand-in publishing a newer version:
#   scripts/screenshots.sh windows   the Windows window under Wine at 96 and
#       144 DPI (the prefix's LogPixels), from build-win (orvalis.exe) and
#       build (the stand-in)
#   scripts/screenshots.sh linux     the Linux window from build under
#       openbox with a tint2 panel on Xvfb: its title bar, and the panel's
#       task list with the window's icon, and openbox's alt-tab list
# The window's pixels come from xwd; scripts/xwd-png.mjs makes the PNGs.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/docs/screenshots
what=${1:?usage: scripts/screenshots.sh windows|linux}
mkdir -p "$out"
world=$repo/tests/page/world.json

# The page's key, from the page-address file of the client just started.
login() {
  local folder=$1 url key=""
  for _ in $(seq 300); do
    url=$(cat "$folder"/page-*.url 2>/dev/null | head -n1 || true)
    key=${url##*#key=}
    [ -n "$url" ] && [ ${#key} -eq 32 ] && break
    sleep 0.1
  done
  url=${url%%/#key=*}
  # The key from a file, never on a command line.
  printf 'X-Orvalis-Key: %s\n' "$key" >"$folder/key.header"
  curl -s -H @"$folder/key.header" -d 'username=Tester&password=secret' "$url/login" >/dev/null
  curl -s -H @"$folder/key.header" -d '' "$url/version" >/dev/null
}

shoot() {  # shoot WINDOW OUT.png [X Y W H]
  local win=$1 png=$2
  shift 2
  xwd -silent -id "$win" | node "$repo/scripts/xwd-png.mjs" "$png" "$@"
  echo "screenshots: $png"
}

case $what in
windows)
  if [ -z "${WINEPREFIX:-}" ]; then
    # A screen that holds the window at 150 %.
    ORVALIS_WINE_SCREEN=1400x1000x24 exec "$repo/scripts/wine.sh" "$repo/build-win/shots" "$0" "$@"
  fi
  "$repo/build/orvalis-standin" --world "$world" >"$repo/build-win/shots/standin.log" 2>&1 &
  standin=$!
  trap 'kill $standin 2>/dev/null || true' EXIT
  for dpi in 96 144; do
    wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
    wine reg add 'HKCC\Software\Fonts' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
    wineserver -k || true
    wineserver -p
    rm -rf "$ORVALIS_WINE_LOCALAPPDATA/zorvikhall"
    wine "$repo/build-win/orvalis.exe" 2>"$repo/build-win/shots/orvalis-$dpi.log" &
    pid=$!
    login "$ORVALIS_WINE_LOCALAPPDATA/zorvikhall/orvalis"
    win=$(xdotool search --sync --onlyvisible --name '^Orvalis$' | head -n1)
    sleep 2  # the status lines' next refresh (every second)
    shoot "$win" "$out/windows-$((dpi * 100 / 96))-percent.png"
    wine "$repo/build-win/orvalis-window.exe" close
    wait "$pid" || echo "screenshots: orvalis.exe at $dpi DPI ended with status $?" >&2
  done
  ;;
linux)
  if ip -o link show | awk -F': ' '{print $2}' | grep -qvx lo; then
    exec "$repo/scripts/netns.sh" "$0" "$@"
  fi
  tmp=$(mktemp -d)
  pids=()
  trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
  Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x700x24 3>"$tmp/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(head -n1 "$tmp/display")
  # The packaged icon where the package puts it, in a theme the shot has.
  mkdir -p "$tmp/share/icons/hicolor/scalable/apps" "$tmp/share/applications" "$tmp/run" "$tmp/cfg/openbox"
  cp "$repo/packaging/orvalis.svg" "$tmp/share/icons/hicolor/scalable/apps/"
  cp "$repo/packaging/org.zorvikhall.orvalis.desktop" "$tmp/share/applications/"
  chmod 700 "$tmp/run"
  export XDG_DATA_DIRS=$tmp/share:/usr/share XDG_CONFIG_HOME=$tmp/cfg XDG_RUNTIME_DIR=$tmp/run HOME=$tmp NO_AT_BRIDGE=1
  "$repo/build/orvalis-standin" --world "$world" >"$tmp/standin.log" 2>&1 &
  pids+=($!)
  openbox >"$tmp/openbox.log" 2>&1 &
  pids+=($!)
  # A panel at the bottom: a task list with icons, nothing else.
  cat >"$tmp/tint2rc" <<'RC'
panel_items = T
panel_position = bottom center horizontal
panel_size = 100% 40
panel_background_id = 1
rounded = 0
background_color = #2e3440 100
task_icon = 1
task_text = 1
task_maximum_size = 220 32
task_padding = 6 4 6
task_font_color = #eceff4 100
task_active_background_id = 2
rounded = 2
background_color = #4c566a 100
RC
  tint2 -c "$tmp/tint2rc" >"$tmp/tint2.log" 2>&1 &
  pids+=($!)
  WEBKIT_DISABLE_COMPOSITING_MODE=1 "$repo/build/orvalis" 2>"$tmp/orvalis.log" &
  pids+=($!)
  win=$(xdotool search --sync --onlyvisible --name '^Orvalis$' | head -n1)
  xdotool windowmove "$win" 40 20
  sleep 3  # the page's next draw
  # The title bar: openbox's frame around the window, its top 60 rows.
  frame=$(xwininfo -id "$win" -children | sed -n 's/^  Parent window id: \(0x[0-9a-f]*\).*/\1/p')
  shoot "$frame" "$out/linux-title-bar.png" 0 0 "$(xwininfo -id "$frame" | sed -n 's/.*Width: //p')" 60
  # The panel's task list, and the alt-tab list while Alt is held.
  xwd -silent -root | node "$repo/scripts/xwd-png.mjs" "$out/linux-panel.png" 0 660 1024 40
  echo "screenshots: $out/linux-panel.png"
  xdotool keydown alt key Tab
  sleep 1
  xwd -silent -root | node "$repo/scripts/xwd-png.mjs" "$out/linux-alt-tab.png"
  echo "screenshots: $out/linux-alt-tab.png"
  xdotool keyup alt
  ;;
*)
  echo "usage: scripts/screenshots.sh windows|linux" >&2
  exit 2
  ;;
esac
