#!/usr/bin/env bash
# A package for players refuses, when its tree is configured, every setting
# that is for tests, on both systems (the Debian package's tree, the Windows
# installer's tree): loopback, private or http:// base URLs (however the
# address is spelt), user information in them, a test CA, a sanitizer or
# fuzzing build; the test-package flag lifts that and marks the version.
# A release tree builds nothing of the tests; a test tree builds them.
# Configures only, in throwaway trees:
#   tests/release_test.sh [source dir]
set -uo pipefail
src=$(realpath "${1:-$(dirname "$0")/..}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's/^project(orvalis VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
release=(-DORVALIS_PACKAGE=ON -DORVALIS_PACKAGE_TEST=OFF
  -DORVALIS_WEBSITE_BASE_URL=https://www.example.org -DORVALIS_CONNECT_BASE_URL=https://connect.example.org
  -DORVALIS_GAMELIST_BASE_URL=https://games.example.org
  -DORVALIS_TEST_CA_FILE= -DORVALIS_SANITIZE= -DORVALIS_FUZZ=OFF)
# name | settings over the release ones | the refusal's line
refused=(
  "loopback|-DORVALIS_CONNECT_BASE_URL=http://127.0.0.1:8471|ORVALIS_CONNECT_BASE_URL http://127.0.0.1:8471 is the stand-in's loopback service"
  "loopback by name over https|-DORVALIS_WEBSITE_BASE_URL=https://LocalHost:8443/|ORVALIS_WEBSITE_BASE_URL https://LocalHost:8443/ is the stand-in's loopback service"
  "http|-DORVALIS_GAMELIST_BASE_URL=http://games.example.org|ORVALIS_GAMELIST_BASE_URL \"http://games.example.org\" is not an https:// address"
  "no scheme|-DORVALIS_GAMELIST_BASE_URL=games.example.org|ORVALIS_GAMELIST_BASE_URL \"games.example.org\" is not an https:// address"
  "test CA|-DORVALIS_TEST_CA_FILE=$work/test-tls/ca.pem|ORVALIS_TEST_CA_FILE $work/test-tls/ca.pem is a test CA"
  "sanitizer|-DORVALIS_SANITIZE=address|ORVALIS_SANITIZE=address is a sanitizer build"
  "fuzzing|-DORVALIS_FUZZ=ON|ORVALIS_FUZZ=ON is a fuzzing build"
)
# The host as resolvers read it, however it is spelt: every loopback,
# unspecified and private address, names under .localhost, user information.
loop="is the stand-in's loopback service"
for row in "decimal|https://2130706433|$loop" "hexadecimal|https://0x7f000001|$loop" "short|https://127.1|$loop" \
  "octal|https://0177.0.0.1:8443/x|$loop" "mixed parts|https://0x7f.0.0.01|$loop" "IPv6 written out|https://[0:0:0:0:0:0:0:1]|$loop" \
  "IPv4 mapped in hex|https://[::ffff:7f00:1]|$loop" "IPv4 mapped|https://[::FFFF:127.0.0.1]/|$loop" \
  "under .localhost|https://foo.localhost|$loop" "localhost with the root's dot|https://LOCALHOST.:443|$loop" \
  "zero|https://0|$loop" "unspecified|https://0.0.0.0|$loop" "IPv6 unspecified|https://[::]|$loop" \
  "user information|https://user@127.0.0.1|carries user information before its host" \
  "user information before a public host|https://player:pw@games.example.org|carries user information before its host" \
  "backslash before the @|https://games.example.org\\@127.0.0.1|carries user information before its host" \
  "10/8|https://10.1.2.3|is a private network address" "172.16/12|https://172.31.255.1|is a private network address" \
  "192.168/16 as one number|https://3232235777|is a private network address" \
  "link-local|https://169.254.169.254|is a private network address" "shared|https://100.64.0.1|is a private network address" \
  "unique local IPv6|https://[fd12:3456::1]|is a private network address" "link-local IPv6|https://[fe80::1]|is a private network address" \
  "private IPv4 mapped|https://[::ffff:10.0.0.1]|is a private network address" \
  "too large a number|https://4294967296|has no valid host name or address" \
  "a name ending in a number|https://games.1|has no valid host name or address" \
  "an IPv6 zone|https://[fe80::1%25eth0]|has no valid host name or address"; do
  IFS='|' read -r name url why <<<"$row"
  refused+=("$name|-DORVALIS_CONNECT_BASE_URL=$url|ORVALIS_CONNECT_BASE_URL $url $why")
done
# Near misses that are a service elsewhere, all in one tree.
near=(-DORVALIS_WEBSITE_BASE_URL=https://localhost.example.org -DORVALIS_CONNECT_BASE_URL=https://[2001:db8::1]:8443
  -DORVALIS_GAMELIST_BASE_URL=https://172.32.0.1/games)

# check <system> <tree> <toolchain args...>: prints what fails, returns 1 then.
check() {
  local sys=$1 tree=$2 advice out rc bad=0
  shift 2
  local toolchain=("$@")
  [ "$sys" = windows ] && advice="scripts/build-windows.sh DIR --package" || advice="scripts/package.sh --website"
  # Windows.cmake wants the libraries' sources in the tree; a configure
  # reads no more than that they are there.
  mkdir -p "$tree/deps/cpp-httplib" "$tree/deps/simdjson"
  touch "$tree/deps/cpp-httplib/httplib.h" "$tree/deps/simdjson/simdjson.h" "$tree/deps/simdjson/simdjson.cpp"
  configure() { cmake -S "$src" -B "$tree" -G Ninja "${toolchain[@]}" "${release[@]}" "$@" 2>&1; }

  for c in "${refused[@]}"; do
    IFS='|' read -r name setting line <<<"$c"
    out=$(configure "$setting")
    rc=$?
    if [ "$rc" -eq 0 ] || ! grep -qF "Not a release build:" <<<"$out" || ! grep -qF -- "$line" <<<"$out" ||
      ! grep -qF -- "$advice" <<<"$out"; then
      echo "FAIL $sys $name: not refused as it should be (status $rc):"
      echo "$out" | tail -n 20
      bad=1
    else
      echo "ok   $sys $name: refused"
    fi
  done

  out=$(configure "${near[@]}")
  rc=$?
  if [ "$rc" -ne 0 ] || grep -qF "Not a release build:" <<<"$out"; then
    echo "FAIL $sys near misses: refused (status $rc):"
    echo "$out" | tail -n 20
    bad=1
  else
    echo "ok   $sys near misses: configured"
  fi

  local tests=(orvalis-standin web_client_test) want=(orvalis)
  [ "$sys" = windows ] && tests=(windows_tests orvalis-fetch.exe orvalis-window.exe) && want=(orvalis.exe orvalis-setup.exe)
  for kind in release test; do
    if [ "$kind" = test ]; then
      out=$(configure -DORVALIS_PACKAGE_TEST=ON -DORVALIS_CONNECT_BASE_URL=http://127.0.0.1:8471)
    else
      out=$(configure)
    fi
    rc=$?
    local status_line="-- Release package $version"
    [ "$kind" = test ] && status_line="-- Test package $version~standin"
    if [ "$rc" -ne 0 ] || ! grep -qxF -- "$status_line" <<<"$out"; then
      echo "FAIL $sys $kind tree: not configured as a $kind package (status $rc):"
      echo "$out" | tail -n 20
      bad=1
      continue
    fi
    local all
    all=$(ninja -C "$tree" -t targets all 2>&1)
    for t in "${want[@]}"; do
      grep -q "^$t:" <<<"$all" || { echo "FAIL $sys $kind tree: no $t"; bad=1; }
    done
    for t in "${tests[@]}"; do
      if grep -q "^\(tests/\)\?$t:" <<<"$all"; then
        [ "$kind" = test ] || { echo "FAIL $sys release tree builds the test program $t"; bad=1; }
      else
        [ "$kind" = release ] || { echo "FAIL $sys test tree lacks the test program $t"; bad=1; }
      fi
    done
    echo "ok   $sys $kind tree"
  done
  return "$bad"
}

check linux "$work/linux" >"$work/linux.log" 2>&1 &
linux=$!
check windows "$work/windows" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  >"$work/windows.log" 2>&1 &
windows=$!
status=0
wait "$linux" || status=1
wait "$windows" || status=1
cat "$work/linux.log" "$work/windows.log"
[ "$status" -eq 0 ] && echo "release: every test setting refused" || echo "release: FAILED"
exit "$status"
