#!/usr/bin/env bash
# The Windows build proven under Wine, beside a fresh Wine prefix and a
# private X display, in a private network namespace (scripts/wine.sh):
#   scripts/test-windows.sh [windows tree] [linux tree]
# (defaults build-win and build; both must be built: the Linux tree gives
# the stand-in service, the fake peers and the end-to-end driver).
#   1. the cross-built unit tests (one program), under Wine;
#   2. orvalis.exe end to end against the Linux stand-in, fake game host and
#      fake game client (tests/wine_e2e_test.cpp);
#   3. the page's browser tests once against orvalis.exe;
#   4. the installer: silent install, the installed program starts and
#      logs, its window closes it, silent uninstall.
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

# 1. Unit tests: the one program under Wine, GoogleTest's own summary
# checked. The case that Wine cannot pass, by name:
#   TcpConn.ReadDeadlineAndCloseEndABlockedRead  Wine's shutdown of the
#     receiving side lets later data in, where Windows (and Linux) reset the
#     connection, so the peer's writes never fail
wine_skips=TcpConn.ReadDeadlineAndCloseEndABlockedRead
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
  "$linux/tests/wine_e2e_test" --gtest_brief=1

# 3. The page against the Windows program's loopback server (not
# window.test.mjs: it drives the Linux program's own web view).
page() {
  cd "$repo" && ORVALIS_CLIENT_EXE="$win/orvalis.exe" ORVALIS_BUILD_DIR="$linux" \
    node --test --test-concurrency=1 tests/page/games.test.mjs tests/page/login.test.mjs tests/page/settings.test.mjs
}
check page_browser page

# 4. The installer, as a user runs it (silently here).
installer() {
  local installed="$WINEPREFIX/drive_c/Program Files/Orvalis"
  local menu="$ORVALIS_WINE_PROGRAMDATA/Microsoft/Windows/Start Menu/Programs/Orvalis"
  wine "$win/orvalis-setup.exe" /S
  [ -f "$installed/orvalis.exe" ] || { echo "no orvalis.exe in Program Files"; return 1; }
  [ -f "$installed/uninstall.exe" ] || { echo "no uninstaller"; return 1; }
  [ -f "$menu/Orvalis.lnk" ] || { echo "no Start-menu shortcut"; return 1; }
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvalis' /v DisplayVersion |
    tr -d '\r' | grep -q "$(cat "$win/version.txt")" || { echo "no uninstall entry with the version"; return 1; }

  # The installed program starts, logs, and its window closes it.
  wine 'C:\Program Files\Orvalis\orvalis.exe' 2>"$win/wine/installed.log" &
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
  [ "$status" -eq 0 ] || { echo "exit status $status after closing the window"; return 1; }

  # The uninstaller copies itself away and returns at once: wait for it.
  wine 'C:\Program Files\Orvalis\uninstall.exe' /S
  for _ in $(seq 300); do
    [ -e "$installed/orvalis.exe" ] || [ -e "$menu/Orvalis.lnk" ] || break
    sleep 0.1
  done
  [ ! -e "$installed/orvalis.exe" ] || { echo "orvalis.exe left after uninstall"; return 1; }
  [ ! -e "$menu/Orvalis.lnk" ] || { echo "shortcut left after uninstall"; return 1; }
  if wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvalis' >/dev/null 2>&1; then
    echo "uninstall entry left"
    return 1
  fi
}
check installer installer

if ((${#failed[@]})); then echo "windows: FAILED ${failed[*]}"; fi
echo "windows: ${passed} passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
