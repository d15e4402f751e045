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
#   process_test.sh <orvalis binary> <repository> nokey <no_random shim>
#     with a random source that fails: the page key's own log line (not the
#     listener's) and status 1
#   process_test.sh <orvalis binary> <repository> logfile
#     without a display, once with standard error and once with it closed:
#     the log file holds both runs, the first byte for byte as standard
#     error had it, the second with the same lines; it is the user's alone
#   process_test.sh <orvalis binary> <repository> neighbour
#     logged in against the stand-in: another user of the machine, and any
#     request without the page's key, is refused on every route and changes
#     nothing (the setting's file, the advertised games, the session); the
#     page-address file is the user's alone. Needs root (to be the other
#     user); status 77 (skipped) without.
#   process_test.sh <orvalis binary> <repository> neighbour_join
#     logged in against the stand-in, a fake game host playing its game:
#     another user's game client joining through the advertised port is
#     closed at once, with one log line, while this user's joins and plays.
#     Needs root, as neighbour.
set -euo pipefail
bin=$1 repo=$2 mode=$3 shim=${4:-}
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
export XDG_STATE_HOME=$tmp/state
logfile=$XDG_STATE_HOME/zorvikhall/orvalis/orvalis.log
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

nokey)
  # A sanitizer's runtime wants to come first; the shim only replaces one call.
  env -u DISPLAY -u WAYLAND_DISPLAY LD_PRELOAD="$shim" ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" \
    "$bin" 2>"$tmp/log" &
  pid=$!
  pids+=("$pid")
  wait_exit 30 "$pid"
  [ "$status" -eq 1 ] || fail "exit status $status, want 1"
  grep -q '^[0-9/]* [0-9:]* error drawing the page key: reading random bytes: ' "$tmp/log" ||
    fail "no line for the page key's failure"
  if grep -q 'error starting local webserver' "$tmp/log"; then fail "the listener's line for the key's failure"; fi
  ;;

logfile)
  env -u DISPLAY -u WAYLAND_DISPLAY "$bin" 2>"$tmp/log" &
  pid=$!
  pids+=("$pid")
  wait_exit 30 "$pid"
  [ "$status" -eq 1 ] || fail "exit status $status, want 1"
  cmp -s "$tmp/log" "$logfile" || fail "the log file differs from standard error: $(diff "$tmp/log" "$logfile")"
  [ "$(stat -c %a "$logfile")" = 600 ] || fail "log file mode $(stat -c %a "$logfile"), want 600"
  first=$(wc -l <"$logfile")
  # As from a desktop menu: nowhere to write but the file.
  env -u DISPLAY -u WAYLAND_DISPLAY "$bin" 2>&- &
  pid=$!
  pids+=("$pid")
  wait_exit 30 "$pid"
  [ "$status" -eq 1 ] || fail "exit status $status with standard error closed, want 1"
  # The same lines but for the times and the port.
  shape() { sed -E 's#^[0-9/]{10} [0-9:]{8} ##; s#127\.0\.0\.1:[0-9]+#ADDRESS#'; }
  diff <(shape <"$tmp/log") <(tail -n +"$((first + 1))" "$logfile" | shape) ||
    fail "the run with standard error closed logged other lines"
  sed -n 2p "$logfile" | grep -Eq '^[0-9/]{10} [0-9:]{8} \[main\] Orvalis [0-9]+\.[0-9]+\.[0-9]+ on .+; website http' ||
    fail "no start line after \"starting up\": $(sed -n 2p "$logfile")"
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

  # The page's address with its key, for this user alone, gone at the end.
  page_file=$(page_address_file "$pid")
  [ "$(stat -c %a "$page_file")" = 600 ] || fail "page address file mode $(stat -c %a "$page_file"), want 600"
  grep -qx "$url/#key=[0-9a-f]\{32\}" "$page_file" || fail "page address file holds $(cat "$page_file")"

  kill -TERM "$pid"
  wait_exit 20 "$pid"
  [ "$status" -eq 0 ] || fail "exit status $status after SIGTERM, want 0"
  if grep -q 'error' "$tmp/log"; then fail "error in the log"; fi
  [ ! -e "$page_file" ] || fail "the page address file is left after the end"
  if grep -q "$key" "$tmp/log"; then fail "the key is in the log"; fi
  ;;

neighbour)
  [ "$(id -u)" -eq 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null ||
    { echo "skipped: needs root outside a user namespace, to act as another user"; exit 77; }
  # Every folder on the way open to others, so that only the file's own
  # mode keeps the key from them.
  chmod 755 "$tmp"
  export XDG_RUNTIME_DIR=$tmp/run
  mkdir -m 755 "$XDG_RUNTIME_DIR"
  build=$(dirname "$bin")
  start_standin "$build/orvalis-standin" "$tmp/standin.out" "$tmp/standin.log" \
    --port "$(standin_port "$build")" --world "$repo/tools/standin/worlds/test.json" || fail "the stand-in did not start"
  start_xvfb "$tmp" || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
  start_client "$bin" "$tmp/log" 200 || fail "no webserver address or key"
  as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  # post <path> <form> [curl options...]: the reply's status, then its body.
  post() {
    local path=$1 form=$2
    shift 2
    curl -s -m 10 -w '\n%{http_code}' "$@" --data "$form" "$url$path" 2>/dev/null || true
  }
  status_of() { tail -n1 <<<"$1"; }
  # The key goes to curl in a file of this user's alone, never on a command
  # line, which every user may read.
  (umask 077 && printf 'X-Orvalis-Key: %s\n' "$key" >"$tmp/key-header")
  with_key=(-H @"$tmp/key-header")

  page_file=$(page_address_file "$client")
  if as_other cat "$page_file" >/dev/null 2>&1; then fail "another user can read $page_file"; fi

  login=$(post /login 'username=Tester&password=secret' "${with_key[@]}")
  [ "$(status_of "$login")" = 200 ] && grep -q '"session_key":42' <<<"$login" || fail "login with the key: $login"
  post /set-config 'no_broadcast=yes' "${with_key[@]}" >/dev/null
  cfg=$XDG_CONFIG_HOME/zorvikhall/orvalis/cfg.json
  cfg_before=$(cat "$cfg")

  # Adverts on UDP 6112; each poll cycle sends every advertised game again.
  socat -u UDP4-RECV:6112,reuseaddr OPEN:"$tmp/adverts",creat,append &
  pids+=($!)
  # The poller's first cycle brings the games.
  web_uid=""
  for _ in $(seq 100); do
    games=$(post /games '' "${with_key[@]}")
    web_uid=$(node -e 'const g = JSON.parse(process.argv[1]); for (const t of ["publicGames", "autohostGames", "otherGames"])
      for (const r of g[t] || []) if (r.gamename === "Web Game") { console.log(r.uid); process.exit(0); }' "$(head -n -1 <<<"$games")")
    [ -n "$web_uid" ] && break
    sleep 0.2
  done
  [ -n "$web_uid" ] || fail "no Web Game in /games: $games"

  # Each route, as the other user with the stolen-looking key guessed
  # wrong, and as this user without any key.
  routes=(/login /signup /validate /games /show /version /motd /gameinfo /get-config /set-config)
  forms=('username=Other&password=other' 'username=Other&password=other' 'key=K1' '' "uid=$web_uid" '' '' 'gameid=77'
    '' 'no_broadcast=')
  for i in "${!routes[@]}"; do
    r=${routes[i]}
    got=$(as_other curl -s -m 10 -o /dev/null -w '%{http_code}' --data "${forms[i]}" "$url$r" 2>/dev/null || true)
    [ "$got" = 403 ] || fail "another user, $r without key: $got, want 403"
    got=$(printf 'X-Orvalis-Key: %s\n' "${key//?/0}" | as_other curl -s -m 10 -o /dev/null -w '%{http_code}' -H @- \
      --data "${forms[i]}" "$url$r" 2>/dev/null || true)
    [ "$got" = 403 ] || fail "another user, $r with a wrong key: $got, want 403"
    got=$(status_of "$(post "$r" "${forms[i]}")")
    [ "$got" = 403 ] || fail "$r without key: $got, want 403"
  done
  # The first five refusals whole, then at most one line a 10 s that counts
  # the ones left out: the flood of them does not grow the log.
  refusals=$(grep -c '\[ui\] refused POST .*: \(no\|wrong\) key' "$tmp/log")
  [ "$refusals" -ge 5 ] && [ "$refusals" -lt $((3 * ${#routes[@]})) ] ||
    fail "$refusals log lines for $((3 * ${#routes[@]})) refusals, want the first five and a summary a 10 s"
  if grep '\[ui\] refused POST .*: \(no\|wrong\) key' "$tmp/log" | sed -n '6,$p' | grep -qv ' and [0-9]* more$'; then
    fail "a refusal past the first five logged whole"
  fi

  # Nothing changed: the setting's bytes, the account, both games advertised.
  [ "$(cat "$cfg")" = "$cfg_before" ] || fail "the setting's file changed: $(cat "$cfg")"
  [ "$(grep -c '\[ui\] logged in as' "$tmp/log")" -eq 1 ] || fail "a second login went through"
  : >"$tmp/adverts"
  sleep 7
  grep -qa 'Web Game' "$tmp/adverts" && grep -qa 'Hive Game' "$tmp/adverts" ||
    fail "the advertised games changed: $(tr -c '[:print:]' . <"$tmp/adverts" | head -c 300)"
  # The same /show with the key does narrow the adverts: the check above can
  # tell.
  [ "$(status_of "$(post /show "uid=$web_uid" "${with_key[@]}")")" = 200 ] || fail "/show with the key"
  sleep 1
  : >"$tmp/adverts"
  sleep 7
  grep -qa 'Web Game' "$tmp/adverts" && ! grep -qa 'Hive Game' "$tmp/adverts" ||
    fail "/show with the key did not narrow the adverts"
  if grep -q "$key" "$tmp/log"; then fail "the key is in the log"; fi
  ;;

neighbour_join)
  [ "$(id -u)" -eq 0 ] && setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null ||
    { echo "skipped: needs root outside a user namespace, to act as another user"; exit 77; }
  build=$(dirname "$bin")
  world=$repo/tools/standin/worlds/test.json
  start_standin "$build/orvalis-standin" "$tmp/standin.out" "$tmp/standin.log" \
    --port "$(standin_port "$build")" --world "$world" || fail "the stand-in did not start"
  # The world's "Web Game" is played on 127.0.0.1:6200.
  "$build/orvalis-fakehost" --world "$world" --ports 6200 --lobby 1 >"$tmp/fakehost.log" 2>&1 &
  pids+=($!)
  start_xvfb "$tmp" || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
  start_client "$bin" "$tmp/log" 200 || fail "no webserver address or key"
  # The key from a file of this user's own, not on a command line.
  (umask 077 && printf 'X-Orvalis-Key: %s\n' "$key" >"$tmp/key.header")
  login=$(curl -s -m 10 -H @"$tmp/key.header" --data 'username=Tester&password=secret' "$url/login" || true)
  grep -q '"session_key":42' <<<"$login" || fail "login: $login"

  # Another user's game client: closed at once, before its join reaches a
  # game, with one line that names its connection.
  start=$(date +%s%N)
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$build/orvalis-fakeclient" join "Web Game" --seconds 5 --wait 20 >"$tmp/other.out" 2>&1 || true
  grep -q 'joining "Web Game"' "$tmp/other.out" || fail "the other user's client did not join: $(cat "$tmp/other.out")"
  grep -q 'the game ended the connection' "$tmp/other.out" || fail "the other user's join was not ended: $(cat "$tmp/other.out")"
  if grep -q 'in the lobby\|leaving the game' "$tmp/other.out"; then fail "the other user's client was not closed at once"; fi
  other_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  other_port=$(sed -n 's/.*\[host\] refused connection from 127\.0\.0\.1:\([0-9]*\): not a program of this user$/\1/p' "$tmp/log")
  [ "$(wc -l <<<"$other_port")" -eq 1 ] && [ -n "$other_port" ] || fail "not one refusal line for the other user's join"
  if grep -q '\[conn\] user requesting' "$tmp/log"; then fail "the other user's join reached a game"; fi

  # This user's game client joins, is seated and plays.
  "$build/orvalis-fakeclient" join "Web Game" --seconds 9 --wait 20 >"$tmp/own.out" 2>&1 ||
    fail "this user's client did not play: $(cat "$tmp/own.out")"
  grep -q 'in the lobby' "$tmp/own.out" && grep -q 'done: [1-9][0-9]* actions' "$tmp/own.out" ||
    fail "this user's client did not play: $(cat "$tmp/own.out")"
  [ "$(grep -c '\[conn\] user requesting' "$tmp/log")" -eq 1 ] || fail "not one relayed join"
  [ "$(grep -c '\[host\] refused' "$tmp/log")" -eq 1 ] || fail "a join of this user was refused"
  echo "the other user's client ended ${other_ms} ms after it started (its wait for the advert included), the line:"
  grep '\[host\] refused' "$tmp/log"
  ;;

*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
echo "ok: $mode"
