#!/usr/bin/env bash
# Cross-builds Orvalis for 64-bit Windows with MinGW-w64 into its own tree:
#   scripts/build-windows.sh [dir] [cmake args...] [-- ninja targets...]
# (default dir build-win). Targets: orvalis (orvalis.exe, self-contained),
# installer (orvalis-setup.exe), the unit tests that run under Wine and
# orvalis-window and orvalis-fetch (the tools of the tests). Without targets: all.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}
shift || true
# The toolchain is chosen once, when the tree is first configured. Release:
# MinGW's debug information makes the objects many times larger and the
# build slower; the stack dump names functions from the symbol table.
scripts/windows-deps.sh "$dir"
toolchain=()
[ -f "$dir/build.ninja" ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release)
exec scripts/build.sh "$dir" "${toolchain[@]}" "$@"
