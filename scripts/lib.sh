# Pieces the scripts that run the client program share. Source it:
#   . "$repo/scripts/lib.sh"
# Processes started here are appended to the caller's `pids` array, which
# the caller's cleanup ends.

# True when the only network interface in sight is lo: the client may send
# UDP to every interface and to 255.255.255.255, so it runs nowhere else.
in_private_netns() {
  ! ip -o link show | awk -F': ' '{print $2}' | grep -qvx lo
}

# The stand-in's port: where the build in $1 looks for the service.
standin_port() {
  local port
  port=$(sed -n 's|^ORVALIS_WEBSITE_BASE_URL:[A-Z]*=https\{0,1\}://127\.0\.0\.1:\([0-9]*\)/\{0,1\}$|\1|p' "$1/CMakeCache.txt")
  echo "${port:-8471}"
}

# start_standin <binary> <stdout file> <log file> [stand-in options...]
# Waits up to 10 s for its "listening on" line. Status 1: the stand-in
# ended first; 2: no line in time.
start_standin() {
  local bin=$1 out=$2 log=$3 pid i
  shift 3
  "$bin" "$@" >"$out" 2>"$log" &
  pid=$!
  pids+=("$pid")
  for ((i = 0; i < 100; i++)); do
    grep -q '^listening on' "$out" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  grep -q '^listening on' "$out" || return 2
}

# start_xvfb <dir>: a virtual display for the window, DISPLAY set to it.
# Status 1 when it did not come up in 10 s; <dir>/xvfb.log says why.
start_xvfb() {
  local dir=$1 xvfb
  # Many displays starting at once (the suites run side by side) now and
  # then fail to compile their keymap: such a start is tried again.
  for _ in 1 2 3; do
    : >"$dir/display"
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$dir/display" 2>"$dir/xvfb.log" &
    xvfb=$!
    pids+=("$xvfb")
    for _ in $(seq 100); do
      [ -s "$dir/display" ] && break
      kill -0 "$xvfb" 2>/dev/null || break
      sleep 0.1
    done
    [ -s "$dir/display" ] && break
    kill "$xvfb" 2>/dev/null || true
  done
  [ -s "$dir/display" ] || return 1
  DISPLAY=:$(head -n1 "$dir/display")
  export DISPLAY
  unset WAYLAND_DISPLAY
}

# page_address_file <pid>: where the client program with this pid, started
# with this environment, writes its page's address (with its key).
page_address_file() {
  if [[ "${XDG_RUNTIME_DIR:-}" == /* ]]; then
    echo "$XDG_RUNTIME_DIR/orvalis/page-$1.url"
  elif [[ "${XDG_CONFIG_HOME:-}" == /* ]]; then
    echo "$XDG_CONFIG_HOME/zorvikhall/orvalis/page-$1.url"
  else
    echo "$HOME/.config/zorvikhall/orvalis/page-$1.url"
  fi
}

# start_client <binary> <log file> <tenths of a second to wait>
# Starts the client program with its log in <log file>; sets `client` to its
# pid, `url` to the loopback address it logs and `key` to its page's key,
# which every request but the page's files must carry in X-Orvalis-Key.
# Status 1 when it logged no address or wrote no key.
start_client() {
  local bin=$1 log=$2 tries=$3 file
  "$bin" 2>"$log" &
  client=$!
  pids+=("$client")
  url="" key=""
  file=$(page_address_file "$client")
  for _ in $(seq "$tries"); do
    [ -n "$url" ] || url=$(grep -o '\[ui\] starting local webserver at http://127\.0\.0\.1:[0-9]*$' "$log" | grep -o 'http://.*' || true)
    [ -n "$url" ] && [ -s "$file" ] && key=$(sed -n 's/.*#key=\([0-9a-f]*\)$/\1/p' "$file")
    [ -n "$key" ] && return 0
    sleep 0.1
  done
  return 1
}

# wait_web_view <client pid> [<client log>]: up to 30 s for the window's web
# view to start its content process and, with the log, for the window's
# page to have asked whether a session lives (asked after a login elsewhere,
# it would open at the lists and poll them). Status 1 when it did not.
wait_web_view() {
  local i
  for ((i = 0; i < 300; i++)); do
    pgrep -P "$1" -f WebKitWebProcess >/dev/null && break
    sleep 0.1
  done
  ((i < 300)) || return 1
  [ -n "${2:-}" ] || return 0
  for ((; i < 300; i++)); do
    grep -q '\[ui\] asked for the session: ' "$2" && return 0
    sleep 0.1
  done
  return 1
}

# enter_private_netns <marker variable> <script> [its arguments...]
# Runs the script again inside a private network namespace of its own (the
# marker variable tells the second run that it is the one inside), and
# refuses to go on in any namespace that has more than lo.
enter_private_netns() {
  local marker=$1
  shift
  if [ -z "${!marker:-}" ]; then
    export "$marker=1"
    exec "$(dirname "${BASH_SOURCE[0]}")/netns.sh" "$@"
  fi
  if ! in_private_netns; then
    echo "$1: not in a private network namespace" >&2
    exit 1
  fi
}

# start_driven_client <name> <build dir> <repo>
# What a driver of the running client program needs around it: a temporary
# folder `tmp` (the client's settings in it) that goes with the processes
# on exit, the stand-in with the test world on the port the client was
# built to find the service at (`port`), a virtual
# display and the client program (`client`, `url`). Defines fail <why>,
# which prints "<name>: FAIL: <why>" and the last lines of both logs, and
# ends the script; a piece that does not start fails so.
start_driven_client() {
  fail_name=$1
  local build=$2 repo=$3
  fail() {
    echo "$fail_name: FAIL: $*"
    for f in standin client; do
      echo "--- $f log (last lines):"
      tail -n 40 "$tmp/$f.log" 2>/dev/null || true
    done
    exit 1
  }
  tmp=$(mktemp -d)
  pids=()
  trap cleanup_driven_client EXIT
  export XDG_CONFIG_HOME=$tmp/config
  # The client's log file goes with the rest of the run.
  export XDG_STATE_HOME=$tmp/state
  port=$(standin_port "$build")
  start_standin "$build/orvalis-standin" "$tmp/standin.out" "$tmp/standin.log" \
    --port "$port" --world "$repo/tools/standin/worlds/test.json" || fail "the stand-in did not start"
  start_xvfb "$tmp" || fail "Xvfb did not start: $(cat "$tmp/xvfb.log")"
  start_client "$build/orvalis" "$tmp/client.log" 300 || fail "the client logged no webserver address"
  # The web view starts its threads and files a while later: the drivers'
  # figures of the program come after it.
  wait_web_view "$client" "$tmp/client.log" || fail "the window's web view never started, or its page never asked"
}

cleanup_driven_client() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
