#!/usr/bin/env bash
# The Windows build's libraries that Debian has no MinGW build of, taken
# from Debian's source packages of exactly the versions installed for Linux
# (the deb-src entry comes from scripts/setup.sh), unpacked with Debian's
# patches into the build tree, never into the source tree:
#   scripts/windows-deps.sh <tree>
# gives <tree>/deps/cpp-httplib/httplib.h (the whole header; Debian's binary
# package splits it) and <tree>/deps/simdjson/simdjson.{h,cpp} (the single
# header build). Fetches again only when an installed version changed.
set -euo pipefail
tree=$(realpath -m "$1")
deps=$tree/deps
mkdir -p "$deps"

# fetch <source package> <installed binary package> <files...>
fetch() {
  local source=$1 binary=$2
  shift 2
  local version dest=$deps/$source
  version=$(dpkg-query -W -f='${Version}' "$binary")
  [ "$(cat "$dest/VERSION" 2>/dev/null)" = "$version" ] && return 0
  echo "windows-deps: $source $version from Debian's source package"
  local work
  work=$(mktemp -d "$deps/.fetch.XXXXXX")
  (cd "$work" && apt-get source --download-only -qq "$source=$version" >/dev/null 2>&1 &&
    dpkg-source -x -q ./"${source}"_*.dsc src >/dev/null 2>&1) || {
    rm -rf "$work"
    echo "windows-deps: could not fetch the source package $source=$version (is there a deb-src entry? scripts/setup.sh adds it)" >&2
    return 1
  }
  rm -rf "$dest"
  mkdir -p "$dest"
  for f in "$@"; do cp "$work/src/$f" "$dest/"; done
  rm -rf "$work"
  echo "$version" >"$dest/VERSION"
}

fetch cpp-httplib libcpp-httplib-dev httplib.h LICENSE
fetch simdjson libsimdjson-dev singleheader/simdjson.h singleheader/simdjson.cpp LICENSE
