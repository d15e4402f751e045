#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh [dir] [cmake args...] [-- ninja targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
args=()
while (($#)) && [ "$1" != "--" ]; do args+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
elif ((${#args[@]})); then
  cmake "$dir" "${args[@]}" >/dev/null
fi
set +e
ninja -C "$dir" --quiet "$@" 2>&1 | grep -v -e '^ninja: Entering' -e '^-- GLOB mismatch' \
  -e '^-- Configuring done' -e '^-- Generating done' -e '^-- Build files have been written'
status=${PIPESTATUS[0]}
set -e
exit "$status"
