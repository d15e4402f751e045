#!/usr/bin/env bash
# Weather suite: the client program relays a game through the weather relay
# while one weather at a time hits the link (tools/weather/weather.cpp
# drives it):
#   scripts/weather.sh [weather...]    latency tether stall stall-long
#                                      blackhole reset refuse gone lid reader;
#                                      none: all of them, one after another
#   scripts/weather.sh --long [weather...]   the long forms
#   scripts/weather.sh marathon [cuts]       forced disconnects, default 1000
#   scripts/weather.sh stall,reset,blackhole  several weathers on one game
# Each weather gets a fresh client program in a private network namespace of
# its own. Environment: ORVALIS_BUILD_DIR (default build),
# ORVALIS_WEATHER_NO_BUILD=1 to use the binaries as they are (ctest does),
# ORVALIS_CLIENT_EXE=<orvalis.exe> to run the Windows program under Wine
# instead (then inside scripts/wine.sh, which scripts/test-windows.sh is).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/lib.sh"
build=${ORVALIS_BUILD_DIR:-$repo/build}
all=(latency tether stall stall-long blackhole reset refuse gone lid reader)
extra=()
if [ "${1:-}" = "--long" ]; then
  extra=(--long)
  shift
fi
weathers=("$@")
cuts=1000
if [ "${weathers[0]:-}" = "marathon" ]; then
  cuts=${weathers[1]:-1000}
  weathers=(marathon)
fi
((${#weathers[@]})) || weathers=("${all[@]}")

if [ -z "${ORVALIS_WEATHER_NO_BUILD:-}" ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$repo" -B "$build" -G Ninja >/dev/null
  ninja -C "$build" --quiet orvalis orvalis-standin orvalis-weather
fi
if ((${#weathers[@]} > 1)); then
  status=0
  for w in "${weathers[@]}"; do
    ORVALIS_WEATHER_NO_BUILD=1 ORVALIS_BUILD_DIR=$build "$0" "${extra[@]}" "$w" || status=1
  done
  exit "$status"
fi
weather=${weathers[0]}

export ORVALIS_WEATHER_NO_BUILD=1 ORVALIS_BUILD_DIR=$build
if [ -n "${ORVALIS_CLIENT_EXE:-}" ]; then
  # Under Wine: the prefix, display and namespace are scripts/wine.sh's.
  in_private_netns || { echo "weather: not in a private network namespace" >&2; exit 1; }
  [ -n "${WINEPREFIX:-}" ] || { echo "weather: run inside scripts/wine.sh" >&2; exit 1; }
  fail_name="weather $weather"
  tmp=$(mktemp -d)
  pids=()
  fail() {
    echo "$fail_name: FAIL: $*"
    tail -n 40 "$tmp/client.log" 2>/dev/null || true
    exit 1
  }
  trap cleanup_driven_client EXIT
  port=$(standin_port "$build")
  start_standin "$build/orvalis-standin" "$tmp/standin.out" "$tmp/standin.log" \
    --port "$port" --world "$repo/tools/standin/worlds/test.json" || fail "the stand-in did not start"
  wine "$ORVALIS_CLIENT_EXE" 2>"$tmp/client.log" &
  client=$!
  pids+=("$client")
  url=""
  for _ in $(seq 600); do
    url=$(grep -ao 'starting local webserver at http://127\.0\.0\.1:[0-9]*' "$tmp/client.log" | grep -o 'http://.*' || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || fail "the client logged no webserver address"
  # Its page's key is in the address it asked the default browser to open.
  key=""
  for _ in $(seq 300); do
    key=$(grep -ao "^$url/#key=[0-9a-f]*" "$ORVALIS_WINE_OPENED" 2>/dev/null | tail -n1 | sed 's/.*#key=//' || true)
    [ -n "$key" ] && break
    sleep 0.1
  done
  [ -n "$key" ] || fail "the client opened no page address with its key"
  extra+=(--no-usage)
else
  # The client sends UDP to the LAN: never run it outside a private namespace.
  enter_private_netns ORVALIS_WEATHER_NETNS "$0" "${extra[@]}" "$@"
  start_driven_client "weather $weather" "$build" "$repo"
fi

status=0
"$build/orvalis-weather" --weather "$weather" --cuts "$cuts" --ui-port "${url##*:}" --standin-port "$port" \
  --client-pid "$client" --key "$key" "${extra[@]}" || status=$?
kill -0 "$client" 2>/dev/null || fail "the client program ended during the run"
# What the client said about the weather, as a user would read it in its log.
grep -e 'reconnect error' -e 'expecting GPS_RECONNECT' -e 'error reading remote' "$tmp/client.log" |
  sed 's/^[0-9/]* [0-9:]* //' | sort | uniq -c | sort -rn | head -n 5 | sed 's/^/weather: client log: /' || true
[ "$status" -eq 0 ] || fail "weather driver status $status"
