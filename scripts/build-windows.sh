#!/usr/bin/env bash
# Cross-builds Orvalis for 64-bit Windows with MinGW-w64 into its own tree:
#   scripts/build-windows.sh [dir] [--package | --test-package] [cmake args...] [-- ninja targets...]
# (default dir build-win). Targets: orvalis (orvalis.exe, self-contained),
# installer (orvalis-setup.exe), the unit tests that run under Wine and
# orvalis-window and orvalis-fetch (the tools of the tests). Without targets: all.
#   --package       the installer for players: the tree must have the real
#       service's https:// base URLs and no test setting, and builds
#       orvalis.exe and the installer only (no tests)
#   --test-package  an installer for the stand-in's loopback service, its
#       version ending in "~standin", beside the tests
# A tree without either has no installer. The choice stays with the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}
shift || true
args=()
while (($#)) && [ "$1" != "--" ]; do
  case $1 in
  --package) args+=(-DORVALIS_PACKAGE=ON -DORVALIS_PACKAGE_TEST=OFF) ;;
  --test-package) args+=(-DORVALIS_PACKAGE=ON -DORVALIS_PACKAGE_TEST=ON) ;;
  *) args+=("$1") ;;
  esac
  shift
done
# The toolchain is chosen once, when the tree is first configured. Release:
# MinGW's debug information makes the objects many times larger and the
# build slower; the stack dump names functions from the symbol table.
scripts/windows-deps.sh "$dir"
[ -f "$dir/build.ninja" ] || args=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release "${args[@]}")
exec scripts/build.sh "$dir" "${args[@]}" "$@"
