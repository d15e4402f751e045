#!/usr/bin/env bash
# Fault suite: the client program relays a game while one fault at a time
# hits it (tools/faults/faults.cpp drives it):
#   scripts/faults.sh [fault...]   stall drip huge reset host-stops-reading
#                                  slotinfojoin-flood join-flood relay-flood; none: all
# Each fault gets a fresh client program in a private network namespace of
# its own. Environment: ORVALIS_BUILD_DIR (default build),
# ORVALIS_FAULTS_NO_BUILD=1 to use the binaries as they are (ctest does).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/lib.sh"
build=${ORVALIS_BUILD_DIR:-$repo/build}
faults=("$@")
((${#faults[@]})) || faults=(stall drip huge reset host-stops-reading slotinfojoin-flood join-flood relay-flood)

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
export ORVALIS_FAULTS_NO_BUILD=1 ORVALIS_BUILD_DIR=$build
enter_private_netns ORVALIS_FAULTS_NETNS "$0" "$@"
start_driven_client "faults $fault" "$build" "$repo"

status=0
"$build/orvalis-faults" --fault "$fault" --ui-port "${url##*:}" --standin-port "$port" \
  --client-pid "$client" || status=$?
kill -0 "$client" 2>/dev/null || fail "the client program ended during the run"
# What the client said about the fault, as a user would read it in its log.
grep -m3 -e 'error listing' -e 'too many connections' -e 'requesting spoofcheck' -e 'join refused' "$tmp/client.log" |
  sed 's/^/faults: client log: /' || true
if grep -q 'Too many open files' "$tmp/client.log"; then fail "the client ran out of descriptors"; fi
[ "$status" -eq 0 ] || fail "fault driver status $status"
