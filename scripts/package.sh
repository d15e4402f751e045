#!/usr/bin/env bash
# Builds the Debian package orvalis_<version>_amd64.deb and checks it with
# lintian:
#   scripts/package.sh --website URL --connect URL --gamelist URL
#   scripts/package.sh --test-package      # for the stand-in service on loopback
# Options:
#   --website, --connect, --gamelist URL  the service's base URLs
#       (ORVALIS_WEBSITE_BASE_URL, ORVALIS_CONNECT_BASE_URL,
#       ORVALIS_GAMELIST_BASE_URL); an existing tree keeps the ones it has
#   --test-package   a test package: allows what a package for players
#       refuses (loopback or http:// base URLs, a test CA, a sanitizer or
#       fuzzing build; cmake/Release.cmake); the version then ends in
#       "~standin"
#   --build-dir DIR  the build tree (default build-deb). A new tree is a
#       Release build with Debian's hardening flags; an existing one keeps
#       its build type and flags.
# Prints the package's path as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-deb
test_package=OFF
urls=()
usage() {
  sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
  exit 2
}
while (($#)); do
  case $1 in
  --website) urls+=("-DORVALIS_WEBSITE_BASE_URL=${2:?}"); shift 2 ;;
  --connect) urls+=("-DORVALIS_CONNECT_BASE_URL=${2:?}"); shift 2 ;;
  --gamelist) urls+=("-DORVALIS_GAMELIST_BASE_URL=${2:?}"); shift 2 ;;
  --test-package) test_package=ON; shift ;;
  --build-dir) dir=${2:?}; shift 2 ;;
  *) usage ;;
  esac
done

# Same commit, same dates in the changelog, man page and metainfo.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
  export SOURCE_DATE_EPOCH
fi

# All of Debian's hardening, and its -O2 rather than Release's -O3.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
args=(-DORVALIS_PACKAGE=ON -DORVALIS_PACKAGE_TEST=$test_package "${urls[@]}")
if [ ! -f "$dir/CMakeCache.txt" ]; then
  args+=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
fi
scripts/build.sh "$dir" "${args[@]}" -- orvalis orvalis-package-data

rm -f "$dir"/orvalis_*.deb
(cd "$dir" && cpack -G DEB >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
deb=$(ls "$dir"/orvalis_*_amd64.deb)

lintian --fail-on error,warning --display-info "$deb" >&2
echo "$deb"
