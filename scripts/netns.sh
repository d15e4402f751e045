#!/usr/bin/env bash
# Runs a command inside a private network namespace that holds only "lo",
# with the limited broadcast address routed to it, so that nothing the
# client sends can leave this machine: scripts/netns.sh <command> [args...]
set -euo pipefail
# Root needs no user namespace, and outside one the tests can act as other
# users of the machine; anyone else maps themselves to root in a new one.
user_ns=-r
[ "$(id -u)" -eq 0 ] && user_ns=
exec unshare $user_ns -n sh -c '
  ip link set lo up
  ip route add broadcast 255.255.255.255 dev lo table local 2>/dev/null || true
  exec "$@"' netns "$@"
