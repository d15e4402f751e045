#!/usr/bin/env bash
# Soak test: the client program, logged in to the stand-in service, relays
# one game for the whole run while the game host's side is cut at random
# every few seconds (tools/soak/soak.cpp drives it).
#   scripts/soak.sh [seconds]      default 180
# Environment: ORVALIS_BUILD_DIR (default build), ORVALIS_SOAK_NO_BUILD=1 to
# use the binaries as they are (ctest does).
# Fails when a packet is lost or duplicated, a cut is not reconnected, or the
# program's RSS, threads or open descriptors grew.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/lib.sh"
seconds=${1:-180}
build=${ORVALIS_BUILD_DIR:-$repo/build}

if [ -z "${ORVALIS_SOAK_NO_BUILD:-}" ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$repo" -B "$build" -G Ninja >/dev/null
  ninja -C "$build" --quiet orvalis orvalis-standin orvalis-soak
fi

# The client sends UDP to the LAN: never run it outside a private namespace.
# A namespace of its own also keeps the service port and UDP 6112 apart from
# tests running beside it.
if [ -z "${ORVALIS_SOAK_NETNS:-}" ]; then
  ORVALIS_SOAK_NETNS=1 ORVALIS_SOAK_NO_BUILD=1 ORVALIS_BUILD_DIR=$build exec "$repo/scripts/netns.sh" "$0" "$@"
fi
if ! in_private_netns; then
  echo "$0: not in a private network namespace" >&2
  exit 1
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$tmp/config
fail() {
  echo "soak: FAIL: $*"
  for f in standin client; do
    echo "--- $f log (last lines):"
    tail -n 40 "$tmp/$f.log" 2>/dev/null || true
  done
  exit 1
}

# The stand-in listens where the client was built to find the service.
port=$(standin_port "$build")
start_standin "$build/orvalis-standin" "$tmp/standin.out" "$tmp/standin.log" \
  --port "$port" --world "$repo/tools/standin/worlds/test.json" || fail "the stand-in did not start"

start_xvfb "$tmp" || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"

start_client "$build/orvalis" "$tmp/client.log" 300 || fail "the client logged no webserver address"

status=0
"$build/orvalis-soak" --ui-port "${url##*:}" --standin-port "$port" --client-pid "$client" \
  --seconds "$seconds" --check || status=$?
kill -0 "$client" 2>/dev/null || fail "the client program ended during the run"
echo "soak: stand-in list fetches (intakes): $(grep -c 'GET /velbrook/list.php' "$tmp/standin.log" || true)"
[ "$status" -eq 0 ] || fail "soak driver status $status"
