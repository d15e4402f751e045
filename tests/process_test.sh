#!/usr/bin/env bash
# Runs the client program as a user would and checks how it starts and ends.
#   process_test.sh <orvalis binary> <repository> window
#     under a virtual X display: the logged address serves the page, the
#     window comes up, SIGTERM ends the program with status 0
#   process_test.sh <orvalis binary> <repository> nodisplay
#     without a display: one log line and status 1
#   process_test.sh <orvalis binary> <repository> deadlog
#     without a display and with nobody reading the log: the writes fail,
#     the program still ends its own way, with status 1
set -euo pipefail
bin=$1 repo=$2 mode=$3
. "$repo/scripts/lib.sh"

# The client may send to the LAN: never run it outside a private namespace.
if ! in_private_netns; then
  exec "$repo/scripts/netns.sh" "$0" "$@"
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$tmp/config
fail() {
  echo "FAIL: $*"
  echo "--- program log:"
  cat "$tmp/log" 2>/dev/null || true
  exit 1
}

# Waits up to $1 seconds for the program (pid $2) to end; sets status.
wait_exit() {
  local limit=$1 pid=$2
  for _ in $(seq $((limit * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "still running after ${limit}s"
  status=0
  wait "$pid" || status=$?
}

case $mode in
nodisplay)
  env -u DISPLAY -u WAYLAND_DISPLAY "$bin" 2>"$tmp/log" &
  pid=$!
  pids+=("$pid")
  wait_exit 30 "$pid"
  [ "$status" -eq 1 ] || fail "exit status $status, want 1"
  grep -q '\[ui\] error: no display available' "$tmp/log" || fail "no display line in the log"
  ;;

deadlog)
  # A pipe whose reading end is closed before the program writes.
  mkfifo "$tmp/log.fifo"
  exec 5<>"$tmp/log.fifo" 6>"$tmp/log.fifo"
  exec 5<&-
  env -u DISPLAY -u WAYLAND_DISPLAY "$bin" 2>&6 &
  pid=$!
  exec 6>&-
  pids+=("$pid")
  wait_exit 30 "$pid"
  [ "$status" -eq 1 ] || fail "exit status $status, want 1 (141: killed by SIGPIPE)"
  ;;

window)
  start_xvfb "$tmp" || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"

  start_client "$bin" "$tmp/log" 200 || fail "no webserver address logged"
  pid=$client
  grep -q 'starting up' "$tmp/log" || fail "no start-up line"
  port=${url##*:}

  # The page, fetched the way a browser on this machine would.
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >&3
  cat <&3 >"$tmp/response"
  exec 3<&-
  head -n1 "$tmp/response" | grep -q '^HTTP/1\.[01] 200' || fail "page status: $(head -n1 "$tmp/response")"
  sed '1,/^\r$/d' "$tmp/response" >"$tmp/page"
  cmp -s "$tmp/page" "$repo/static/index.html" || fail "the served page differs from static/index.html"

  # The window is up once its web view has started its content process.
  wait_web_view "$pid" || fail "the window's web view never started"

  # The window's own page load passes the loopback server's origin checks.
  sleep 2
  if grep -q '\[ui\] refused' "$tmp/log"; then fail "the window's own requests were refused"; fi

  kill -TERM "$pid"
  wait_exit 20 "$pid"
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM, want 0"
  if grep -q 'error' "$tmp/log"; then fail "error in the log"; fi
  ;;

*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
echo "ok: $mode"
