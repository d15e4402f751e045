#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [dir] [cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
elif (($#)); then
  cmake "$dir" "$@" >/dev/null
fi
ninja -C "$dir" --quiet 2>&1 | grep -v '^ninja: Entering' || true
test "${PIPESTATUS[0]}" -eq 0
