#!/usr/bin/env bash
# The demo world, all inside one private network namespace (nothing leaves
# this machine):
#   scripts/demo.sh [start]           stand-in service with the demo world, fake
#                                     game hosts on 127.0.0.1:6200-6203 and the
#                                     client window; closing the window stops all
#   scripts/demo.sh join "<game>" [orvalis-fakeclient options]
#                                     a fake game client joins that game, inside
#                                     the running demo's namespace
#   scripts/demo.sh list              the games the client advertises right now
#   scripts/demo.sh exec COMMAND...   runs a command inside the running demo's
#                                     namespace: the only place where its
#                                     advertisements and games can be seen, so
#                                     a real game client must run there too
#   scripts/demo.sh stop              closes the running demo
# ORVALIS_BUILD_DIR picks the build tree (default: build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. "$root/scripts/lib.sh"
build=${ORVALIS_BUILD_DIR:-build}
pidfile=$build/demo.pid

die() { echo "demo: $*" >&2; exit 1; }

# The pid of the running demo's script, which lives in the demo's namespace.
demo_pid() {
  [ -f "$pidfile" ] || die "no demo is running (start it with ./run)"
  local pid
  pid=$(cat "$pidfile")
  if ! grep -qs demo.sh "/proc/$pid/cmdline"; then
    rm -f "$pidfile"
    die "no demo is running (stale $pidfile removed; start it with ./run)"
  fi
  echo "$pid"
}

in_demo_netns() {
  local pid user=()
  pid=$(demo_pid)
  # The demo's user namespace only if scripts/netns.sh made one (not for
  # root): nsenter refuses to enter the namespace it is already in.
  [ "$(readlink "/proc/$pid/ns/user")" = "$(readlink /proc/self/ns/user)" ] || user=(-U)
  exec nsenter --preserve-credentials "${user[@]}" -n -t "$pid" "$@"
}

start_inside() {
  # Refuse to start anything that could reach another machine.
  if ! in_private_netns; then
    die "not in a private network namespace (interfaces other than lo are visible)"
  fi
  mkdir -p "$build"
  echo $$ > "$pidfile"
  pids=()
  cleanup() {
    trap - EXIT INT TERM
    if ((${#pids[@]})); then kill "${pids[@]}" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -f "$pidfile"
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  # Every request the stand-in serves is one line: into a file, not the terminal.
  local standin_out=$build/demo-standin.out standin_log=$build/demo-standin.log
  local started=0 i
  start_standin "$build/orvalis-standin" "$standin_out" "$standin_log" \
    --world tools/standin/worlds/demo.json || started=$?
  ((started != 1)) || die "the stand-in service did not start: $(tail -3 "$standin_log")"
  ((started != 2)) || die "the stand-in service did not start in 10 s"
  echo "demo: stand-in service $(head -1 "$standin_out") (log: $standin_log)"

  # Three plain hosts, and one that cuts the player every 20 s of play to
  # show the reconnect; each runs the lobby of the world's game on its port.
  local world=tools/standin/worlds/demo.json
  "$build/orvalis-fakehost" --world "$world" --ports 6200,6201,6202 &
  pids+=($!)
  "$build/orvalis-fakehost" --world "$world" --ports 6203 --cut-every 20 &
  pids+=($!)
  sleep 0.3
  for i in 1 2; do
    kill -0 "${pids[$i]}" 2>/dev/null || die "a fake game host did not start"
  done

  cat <<EOF
demo: log in as demo / demo (validation key: DEMO-2018); sign-up works too.
demo: to let a fake game client join a game, run in another terminal:
demo:   $root/scripts/demo.sh join "Arena 5v5 #12"
demo: (games with fake hosts: "Arena 5v5 #12", "Legion TD Mega #7", "DotA -ap #3",
demo:  and "Tree Tag #5", whose host cuts the connection every 20 s of play)
demo: the games are version 26 (1.26) LAN games, visible only inside this demo's
demo: private network: a real game client must be started there, for example
demo:   $root/scripts/demo.sh exec wine "<path to>/Frozen Throne.exe"
demo: closing the window stops everything.
EOF
  "$build/orvalis" &
  local client=$!
  pids+=("$client")
  local status=0
  wait "$client" || status=$?
  exit "$status"
}

case ${1:-start} in
  start)
    if [ -n "${ORVALIS_DEMO_NETNS:-}" ]; then
      start_inside
    fi
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
      die "no display: DISPLAY is not set, and the demo opens a window. Run it from a desktop session (or under xvfb-run)."
    fi
    for f in orvalis orvalis-standin orvalis-fakehost orvalis-fakeclient; do
      [ -x "$build/$f" ] || die "$build/$f is missing: build first (./run does)"
    done
    if [ -f "$pidfile" ] && grep -qs demo.sh "/proc/$(cat "$pidfile")/cmdline"; then
      die "a demo is already running (pid $(cat "$pidfile")); close its window first"
    fi
    exec scripts/netns.sh env ORVALIS_DEMO_NETNS=1 "$root/scripts/demo.sh" start
    ;;
  join)
    (($# >= 2)) || die 'usage: scripts/demo.sh join "<game name>" [--as PLAYER] [--seconds S]'
    shift
    in_demo_netns "$build/orvalis-fakeclient" join "$@"
    ;;
  list)
    shift
    in_demo_netns "$build/orvalis-fakeclient" list "$@"
    ;;
  exec)
    (($# >= 2)) || die 'usage: scripts/demo.sh exec COMMAND [ARGS...]'
    shift
    in_demo_netns "$@"
    ;;
  stop)
    kill -TERM "$(demo_pid)"
    ;;
  *)
    die "usage: scripts/demo.sh [start | join \"<game name>\" | list | exec COMMAND... | stop]"
    ;;
esac
