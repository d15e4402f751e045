#!/usr/bin/env bash
# Installs whatever is missing on a Debian 12 machine: the Debian packages
# the client, its tests and its tools need, and the npm packages of
# package-lock.json. Safe to run again; does nothing when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libsimdjson-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev
  xvfb xauth xdotool x11-apps chromium socat iproute2 procps openssl libssl-dev
  clang libclang-rt-14-dev
  dpkg-dev lintian desktop-file-utils appstream librsvg2-bin
  g++-mingw-w64-x86-64-posix lld libz-mingw-w64-dev wine wine64 nsis icoutils
  libsecret-1-dev libsecret-tools gnome-keyring dbus-bin dbus-daemon
  at-spi2-core python3-pyatspi xclip openbox tint2 wmctrl
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Windows build takes cpp-httplib and simdjson from Debian's source
# packages (scripts/windows-deps.sh): apt needs a deb-src entry for each
# deb entry.
if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo "setup: adding deb-src entries for Debian's source packages"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types: *deb$/Types: deb-src/' "$f" | $sudo tee "/etc/apt/sources.list.d/orvalis-src-$(basename "$f")" >/dev/null
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list | $sudo tee /etc/apt/sources.list.d/orvalis-src.list >/dev/null
  fi
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
fi

# npm ci only when the lock file changed since the last install.
stamp=node_modules/.orvalis-lock
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" > "$stamp"
fi
