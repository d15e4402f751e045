#!/usr/bin/env bash
# Builds the test package from a build tree (scripts/package.sh, which also
# runs lintian), installs it into this machine's /usr as a player would,
# checks the desktop entry and the metainfo, runs /usr/bin/orvalis under a
# virtual display in a private network namespace, and removes the package
# again, also when a check fails. Needs root (CI runs as root).
#   tests/package_test.sh [build dir]   (default build)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
dir=${1:-build}
app_id=org.zorvikhall.orvalis

fail() {
  echo "FAIL: $*"
  exit 1
}
installed_version() {
  dpkg-query -W -f='${Status} ${Version}' orvalis 2>/dev/null | sed -n 's/^install ok installed //p'
}
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -qq "$@"
}

[ "$(id -u)" -eq 0 ] || fail "installs a package: run as root"
# Only a test package left over by an earlier run may be replaced.
case $(installed_version) in
'') ;;
*~standin) apt_get purge orvalis >/dev/null ;;
*) fail "orvalis $(installed_version) is installed here; this test would replace it" ;;
esac

deb=$(scripts/package.sh --test-package --build-dir "$dir" | tail -n1)
[ -f "$deb" ] || fail "no package built"
echo "package: $deb ($(stat -c %s "$deb") bytes)"

version=$(dpkg-deb -f "$deb" Version)
[[ $version == *~standin ]] || fail "test package version $version lacks ~standin"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Computed from the program's libraries, so the window's toolkit must be there.
for lib in libwebkit2gtk-4.1 libgtk-3 libcurl4 libc6; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib"
done

cleanup() {
  if [ -n "$(installed_version)" ]; then
    apt_get purge orvalis >/dev/null || echo "FAIL: could not remove orvalis"
  fi
}
trap cleanup EXIT
apt_get install "$(realpath "$deb")" >/dev/null
[ "$(installed_version)" = "$version" ] || fail "orvalis $version is not installed after apt-get install"

want=(
  /usr/bin/orvalis
  /usr/share/applications/$app_id.desktop
  /usr/share/metainfo/$app_id.metainfo.xml
  /usr/share/icons/hicolor/scalable/apps/orvalis.svg
  /usr/share/icons/hicolor/48x48/apps/orvalis.png
  /usr/share/man/man1/orvalis.1.gz
  /usr/share/doc/orvalis/copyright
)
for f in "${want[@]}"; do
  [ -f "$f" ] || fail "$f is missing after the install"
done
[ "$(command -v orvalis)" = /usr/bin/orvalis ] || fail "orvalis is not the installed program on PATH"
for lib in Bootstrap jQuery DOMPurify; do
  grep -q "$lib" /usr/share/doc/orvalis/copyright || fail "the copyright file does not name $lib"
done

desktop-file-validate /usr/share/applications/$app_id.desktop || fail "desktop entry"
grep -qx 'Categories=Network;Game;' /usr/share/applications/$app_id.desktop || fail "desktop entry categories"
appstreamcli validate --no-net --explain /usr/share/metainfo/$app_id.metainfo.xml || fail "metainfo"

# Started as the desktop entry starts it; closed by SIGTERM with status 0.
tests/process_test.sh /usr/bin/orvalis "$repo" window || fail "the installed program"
tests/process_test.sh /usr/bin/orvalis "$repo" nodisplay || fail "the installed program without a display"

cleanup
[ -z "$(installed_version)" ] || fail "orvalis is still installed after apt-get purge"
[ ! -e /usr/bin/orvalis ] || fail "/usr/bin/orvalis is left after apt-get purge"
echo "ok: package $version installed, run and removed"
