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
export ORVALIS_SOAK_NO_BUILD=1 ORVALIS_BUILD_DIR=$build
enter_private_netns ORVALIS_SOAK_NETNS "$0" "$@"
start_driven_client soak "$build" "$repo"

status=0
"$build/orvalis-soak" --ui-port "${url##*:}" --standin-port "$port" --client-pid "$client" \
  --seconds "$seconds" --check || status=$?
kill -0 "$client" 2>/dev/null || fail "the client program ended during the run"
echo "soak: stand-in list fetches (intakes): $(grep -c 'GET /velbrook/list.php' "$tmp/standin.log" || true)"
[ "$status" -eq 0 ] || fail "soak driver status $status"
