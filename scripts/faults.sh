#!/usr/bin/env bash
# Fault suite: the client program relays a game while one fault at a time
# hits it (tools/faults/faults.cpp drives it):
#   scripts/faults.sh [fault...]   stall drip huge reset host-stops-reading
#                                  slotinfojoin-flood join-flood; none: all
# Each fault gets a fresh client program in a private network namespace of
# its own. Environment: ORVALIS_BUILD_DIR (default build),
# ORVALIS_FAULTS_NO_BUILD=1 to use the binaries as they are (ctest does).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/lib.sh"
build=${ORVALIS_BUILD_DIR:-$repo/build}
faults=("$@")
((${#faults[@]})) || faults=(stall drip huge reset host-stops-reading slotinfojoin-flood join-flood)

if [ -z "${ORVALIS_FAULTS_NO_BUILD:-}" ]; then
  [ -f "$build/build.ninja" ] || cmake -S "$repo" -B "$build" -G Ninja >/dev/null
  ninja -C "$build" --quiet orvalis orvalis-standin orvalis-faults
fi
if ((${#faults[@]} > 1)); then
  status=0
  for f in "${faults[@]}"; do
    ORVALIS_FAULTS_NO_BUILD=1 ORVALIS_BUILD_DIR=$build "$0" "$f" || status=1
  done
  exit "$status"
fi
fault=${faults[0]}

# The client sends UDP to the LAN: never run it outside a private namespace.
if [ -z "${ORVALIS_FAULTS_NETNS:-}" ]; then
  ORVALIS_FAULTS_NETNS=1 ORVALIS_FAULTS_NO_BUILD=1 ORVALIS_BUILD_DIR=$build exec "$repo/scripts/netns.sh" "$0" "$@"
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
  echo "faults $fault: FAIL: $*"
  for f in standin client; do
    echo "--- $f log (last lines):"
    tail -n 40 "$tmp/$f.log" 2>/dev/null || true
  done
  exit 1
}

port=$(standin_port "$build")
start_standin "$build/orvalis-standin" "$tmp/standin.out" "$tmp/standin.log" \
  --port "$port" --world "$repo/tools/standin/worlds/test.json" || fail "the stand-in did not start"
start_xvfb "$tmp" || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
start_client "$build/orvalis" "$tmp/client.log" 300 || fail "the client logged no webserver address"

status=0
"$build/orvalis-faults" --fault "$fault" --ui-port "${url##*:}" --standin-port "$port" \
  --client-pid "$client" || status=$?
kill -0 "$client" 2>/dev/null || fail "the client program ended during the run"
# What the client said about the fault, as a user would read it in its log.
grep -m3 -e 'error listing' -e 'too many connections' -e 'requesting spoofcheck' "$tmp/client.log" |
  sed 's/^/faults: client log: /' || true
[ "$status" -eq 0 ] || fail "fault driver status $status"
