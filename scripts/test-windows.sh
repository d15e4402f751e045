#!/usr/bin/env bash
# The Windows build proven under Wine, beside a fresh Wine prefix and a
# private X display, in a private network namespace (scripts/wine.sh):
#   scripts/test-windows.sh [windows tree] [linux tree]
# (defaults build-win and build; both must be built: the Linux tree gives
# the stand-in service, the fake peers and the end-to-end driver).
#   1. the cross-built unit tests (one program), under Wine;
#   2. orvalis.exe end to end against the Linux stand-in, fake game host and
#      fake game client (tests/wine_e2e_test.cpp), and the weather suite's
#      stall, reset and black hole on one relayed game (scripts/weather.sh);
#   3. the page's browser tests once against orvalis.exe;
#   4. the installer (a test installer: scripts/build-windows.sh DIR
#      --test-package): a silent per-user install that writes nothing
#      machine-wide, the installed program starts and logs, its window
#      closes it, a silent uninstall that keeps the user's cfg.json; then
#      the installer and uninstaller over a running Orvalis
#      (tests/windows/wine_e2e_test.cpp, Installer.*).
# Ends with "N passed, N failed".
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
win=$(realpath -m "${1:-$repo/build-win}")
linux=$(realpath -m "${2:-$repo/build}")

if [ -z "${WINEPREFIX:-}" ]; then
  exec "$repo/scripts/wine.sh" "$win/wine" "$0" "$win" "$linux"
fi

passed=0
failed=()
check() {
  local name=$1
  shift
  local start=$SECONDS
  if "$@" >"$win/wine/$name.log" 2>&1; then
    passed=$((passed + 1))
    echo "ok      $name ($((SECONDS - start)) s)"
  else
    failed+=("$name")
    echo "FAILED  $name ($((SECONDS - start)) s); its output:"
    tail -n 60 "$win/wine/$name.log"
  fi
}

# 0. One self-contained program: it imports nothing but Windows' own DLLs.
self_contained() {
  local dlls extra
  dlls=$(x86_64-w64-mingw32-objdump -p "$win/orvalis.exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z')
  echo "$dlls"
  extra=$(grep -vxE "$(IFS='|'; echo "${system_dlls[*]}")" <<<"$dlls" || true)
  [ -z "$extra" ] || { echo "not a Windows system DLL: $extra"; return 1; }
}
system_dlls=(kernel32.dll user32.dll gdi32.dll shell32.dll ole32.dll advapi32.dll msvcrt.dll
  ws2_32.dll mswsock.dll iphlpapi.dll winhttp.dll dbghelp.dll crypt32.dll bcrypt.dll)
check self_contained self_contained

# 0b. Its icon, version and manifest, read back from the built file.
project_version=$(sed -n 's/^project(orvalis VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
check resources /usr/bin/python3 "$repo/tests/windows/exe_resources.py" "$win/orvalis.exe" "$project_version"

# 1. Unit tests: the one program under Wine, GoogleTest's own summary
# checked. The case that Wine cannot pass, by name:
#   TcpConn.ReadDeadlineAndCloseEndABlockedRead  Wine's shutdown of the
#     receiving side lets later data in, where Windows (and Linux) reset the
#     connection, so the peer's writes never fail
#   TcpConn.RoundTripTimeComesFromTheStack  Wine's Winsock has no SIO_TCP_INFO,
#     so the round-trip time is never known there (the status shows none)
wine_skips=TcpConn.ReadDeadlineAndCloseEndABlockedRead:TcpConn.RoundTripTimeComesFromTheStack
# A program that hangs fails its step instead of holding up the run (the
# whole program takes about 40 s).
unit_limit=180
unit() {
  local out rc=0
  out=$(timeout "$unit_limit" wine "$1" --gtest_brief=1 --gtest_filter="-$wine_skips" 2>&1 | tr -d '\r') || rc=$?
  echo "$out"
  [ "$rc" -eq 0 ] && grep -q '^\[  PASSED  \]' <<<"$out" && ! grep -q '^\[  FAILED  \]' <<<"$out"
}
check unit_tests unit "$win/tests/windows_tests.exe"

# 2. The program end to end.
check wine_e2e env ORVALIS_CLIENT_EXE="$win/orvalis.exe" ORVALIS_WINDOW_PROBE="$win/orvalis-window.exe" \
  ORVALIS_FETCH_EXE="$win/orvalis-fetch.exe" \
  "$linux/tests/wine_e2e_test" --gtest_brief=1 --gtest_filter='-Installer.*'

# 2b. The weather suite's short form against orvalis.exe: a stall, three
# resets in the middle of a packet and a black hole on one relayed game.
check weather env ORVALIS_CLIENT_EXE="$win/orvalis.exe" ORVALIS_BUILD_DIR="$linux" ORVALIS_WEATHER_NO_BUILD=1 \
  "$repo/scripts/weather.sh" stall,reset,blackhole

# 3. The page against the Windows program's loopback server (not
# window.test.mjs: it drives the Linux program's own web view), and a page
# opened again while logged in, as "Open Orvalis" opens it.
page() {
  cd "$repo" && ORVALIS_CLIENT_EXE="$win/orvalis.exe" ORVALIS_BUILD_DIR="$linux" \
    node --test --test-concurrency=1 tests/page/games.test.mjs tests/page/login.test.mjs tests/page/settings.test.mjs \
      tests/page/remember.test.mjs \
      tests/page/session.test.mjs
}
check page_browser page

# 4. The installer, as a user runs it (silently here): for this user only,
# without administrator rights.
installer() {
  local key='Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvalis'
  local local_appdata installed menu cfg machine=("$WINEPREFIX/drive_c/Program Files"
    "$WINEPREFIX/drive_c/Program Files (x86)" "$ORVALIS_WINE_PROGRAMDATA")
  local_appdata=$(realpath -m "$(winepath -u "$(wine cmd /c echo '%LOCALAPPDATA%' | tr -d '\r')")")
  installed="$local_appdata/Programs/Orvalis"
  menu="$ORVALIS_WINE_APPDATA/Microsoft/Windows/Start Menu/Programs/Orvalis"
  cfg="$ORVALIS_WINE_APPDATA/zorvikhall/orvalis/cfg.json"

  [ -f "$win/orvalis-setup.exe" ] ||
    { echo "no test installer: build the tree with scripts/build-windows.sh DIR --test-package"; return 1; }
  # It asks Windows for no rights beyond the user's own.
  grep -aq 'requestedExecutionLevel level="asInvoker"' "$win/orvalis-setup.exe" ||
    { echo "the installer's manifest asks for more than the user's rights"; return 1; }
  # What is machine-wide, before and after: files, and HKLM's software keys
  # but the network cards, which Wine itself adds as it first sees them.
  machine_state() {
    find "${machine[@]}" 2>/dev/null | sort
    wine reg export 'HKLM\Software' "$win/wine/hklm.reg" /y >/dev/null 2>&1
    iconv -f UTF-16LE -t UTF-8 "$win/wine/hklm.reg" | tr -d '\r' |
      awk 'BEGIN { RS = ""; ORS = "\n\n" } !/^\[[^]]*\\NetworkCards\\/'
  }
  machine_state >"$win/wine/machine-before"
  wine "$win/orvalis-setup.exe" /S
  machine_state >"$win/wine/machine-after"
  if ! diff "$win/wine/machine-before" "$win/wine/machine-after"; then
    echo "a per-user install wrote the above machine-wide (Program Files, ProgramData or HKLM)"
    return 1
  fi
  echo "machine-wide state unchanged by the install ($(wc -l <"$win/wine/machine-after") lines compared)"
  # A silent install starts nothing, so nothing runs with the installer's rights.
  local running
  running=$(for p in /proc/[0-9]*; do
    grep -qzx "WINEPREFIX=$WINEPREFIX" "$p/environ" 2>/dev/null &&
      tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -i 'orvalis\.exe' || true
  done)
  [ -z "$running" ] || { echo "the installer started: $running"; return 1; }
  [ -f "$installed/orvalis.exe" ] || { echo "no orvalis.exe in $installed"; return 1; }
  [ -f "$installed/uninstall.exe" ] || { echo "no uninstaller"; return 1; }
  [ -f "$menu/Orvalis.lnk" ] || { echo "no Start-menu shortcut for the user"; return 1; }
  wine reg query "HKCU\\$key" /v DisplayVersion | tr -d '\r' | grep -qF "$(cat "$win/version.txt")" ||
    { echo "no uninstall entry of the user with the version"; return 1; }

  # The installed program starts, logs, and its window closes it. The
  # user's setting is there before and must outlive the uninstall.
  mkdir -p "$(dirname "$cfg")"
  printf '{"no_broadcast":true}' >"$cfg"
  cp "$cfg" "$win/wine/cfg-before"
  wine "$installed/orvalis.exe" 2>"$win/wine/installed.log" &
  local pid=$! started=""
  for _ in $(seq 300); do
    grep -q 'starting local webserver at http://127.0.0.1:' "$win/wine/installed.log" && { started=1; break; }
    sleep 0.1
  done
  cat "$win/wine/installed.log"
  [ -n "$started" ] || { kill "$pid"; echo "the installed program did not start"; return 1; }
  grep -q 'starting up' "$win/wine/installed.log" || { kill "$pid"; echo "no start-up line"; return 1; }
  wine "$win/orvalis-window.exe" close
  local status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { cat "$win/wine/installed.log"; echo "exit status $status after closing the window"; return 1; }

  # The uninstaller copies itself away and returns at once: wait for it.
  wine "$installed/uninstall.exe" /S
  for _ in $(seq 300); do
    [ -e "$installed" ] || [ -e "$menu" ] || break
    sleep 0.1
  done
  [ ! -e "$installed" ] || { echo "left after uninstall:"; find "$installed"; return 1; }
  [ ! -e "$menu" ] || { echo "Start-menu folder left after uninstall"; return 1; }
  if wine reg query "HKCU\\$key" >/dev/null 2>&1; then
    echo "uninstall entry left"
    return 1
  fi
  cmp "$win/wine/cfg-before" "$cfg" || { echo "cfg.json not kept by the uninstall"; return 1; }
  machine_state >"$win/wine/machine-uninstalled"
  diff "$win/wine/machine-before" "$win/wine/machine-uninstalled" ||
    { echo "the uninstall changed the above machine-wide"; return 1; }
}
check installer installer

# 4b. The installer and uninstaller over a running Orvalis (closed, asked or
# not, its games withdrawn), the settings kept or removed, no folder left
# empty, the scope and folder of an installed Orvalis kept, everyone's
# install only under Program Files.
installer_running() {
  [ -f "$win/orvalis-setup.exe" ] || { echo "no test installer"; return 1; }
  ORVALIS_CLIENT_EXE="$win/orvalis.exe" ORVALIS_WINDOW_PROBE="$win/orvalis-window.exe" \
    ORVALIS_SETUP_EXE="$win/orvalis-setup.exe" ORVALIS_SETUP_VERSION="$(cat "$win/version.txt")" \
    "$linux/tests/wine_e2e_test" --gtest_brief=1 --gtest_filter='Installer.*'
}
check installer_running installer_running

if ((${#failed[@]})); then echo "windows: FAILED ${failed[*]}"; fi
echo "windows: ${passed} passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
