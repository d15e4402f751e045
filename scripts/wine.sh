#!/usr/bin/env bash
# Runs a command beside a fresh Wine prefix and a private X display, inside a
# private network namespace (Wine's server owns the sockets of the Windows
# programs, so it must start in the namespace too):
#   scripts/wine.sh <prefix folder> <command> [args...]
# (ORVALIS_WINE_SCREEN: the display's size, default 1024x768x24)
# The folder is emptied first. The command finds:
#   WINEPREFIX, WINEDLLOVERRIDES, WINEDEBUG, DISPLAY  set for wine;
#   ORVALIS_WINE_APPDATA    the prefix's APPDATA folder as a Linux path;
#   ORVALIS_WINE_PROGRAMDATA  the same for PROGRAMDATA;
#   ORVALIS_WINE_LOCALAPPDATA the same for LOCALAPPDATA;
#   ORVALIS_WINE_OPENED     a file where every address that a Windows program
#                           asks the default browser to open is appended,
#                           one a line (no browser is started).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

# Nothing a Windows program sends may leave this machine.
if ip -o link show | awk -F': ' '{print $2}' | grep -qvx lo; then
  exec "$repo/scripts/netns.sh" "$0" "$@"
fi

prefix=$(realpath -m "$1")
shift
rm -rf "$prefix"
mkdir -p "$prefix"
export WINEPREFIX=$prefix/wine
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
export WINEARCH=win64

xvfb_pid=""
cleanup() {
  wineserver -k 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 "${ORVALIS_WINE_SCREEN:-1024x768x24}" 3>"$prefix/display" 2>"$prefix/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$prefix/display" ] && break; sleep 0.1; done
if [ ! -s "$prefix/display" ]; then
  echo "wine.sh: Xvfb did not start: $(cat "$prefix/xvfb.log")" >&2
  exit 1
fi
export DISPLAY=:$(head -n1 "$prefix/display")
unset WAYLAND_DISPLAY

# One server for the whole run, so each program starts quickly.
mkdir -p "$WINEPREFIX"
wineserver -p
started=$(date +%s%N)
wine wineboot --init >"$prefix/wineboot.log" 2>&1

# The default browser of the prefix only records what it was asked to open.
export ORVALIS_WINE_OPENED=$prefix/opened-urls
: >"$ORVALIS_WINE_OPENED"
cat >"$prefix/browser" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$ORVALIS_WINE_OPENED"
EOF
chmod +x "$prefix/browser"
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$prefix/browser" /f >/dev/null 2>&1

win_path() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
ORVALIS_WINE_APPDATA=$(realpath -m "$(winepath -u "$(win_path APPDATA)" 2>/dev/null)")
ORVALIS_WINE_PROGRAMDATA=$(realpath -m "$(winepath -u "$(win_path PROGRAMDATA)" 2>/dev/null)")
ORVALIS_WINE_LOCALAPPDATA=$(realpath -m "$(winepath -u "$(win_path LOCALAPPDATA)" 2>/dev/null)")
export ORVALIS_WINE_APPDATA ORVALIS_WINE_PROGRAMDATA ORVALIS_WINE_LOCALAPPDATA
echo "wine.sh: prefix ready in $((($(date +%s%N) - started) / 1000000)) ms (APPDATA $ORVALIS_WINE_APPDATA)"

set +e
"$@"
status=$?
set -e
exit "$status"
