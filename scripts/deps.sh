#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  build-essential cmake ninja-build pkg-config ccache lld git
  nlohmann-json3-dev libtomlplusplus-dev libsqlite3-dev sqlite3
  libcurl4-openssl-dev libssl-dev openssl libpcre2-dev libsecret-1-dev libicu-dev libglib2.0-dev
  zlib1g-dev libbrotli-dev libpng-dev uuid-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libdw-dev zenity gdb
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus gnome-keyring libsecret-tools libcpp-httplib-dev
  openbox x11-apps x11-utils at-spi2-core libatspi2.0-dev libxres-dev
  bash procps fonts-dejavu-core xdg-utils curl unzip
  nodejs chromium
  ripgrep fd-find
  librust-regex+default-dev
)
# The search's pattern engine is built with cargo against Debian's crates:
# Debian's toolchain unless one is installed already (rustup's, for one).
if ! command -v cargo >/dev/null 2>&1 && [ ! -x "${HOME:-/root}/.cargo/bin/cargo" ]; then
  pkgs+=(cargo rustc)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm ships with some node builds and is a package of its own with others.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get install -y --no-install-recommends npm
fi
# The tests' node peers need Node 20.12 or later.
node_version="$(node -p 'process.versions.node' 2>/dev/null || echo 0.0.0)"
IFS=. read -r node_major node_minor _ <<<"$node_version"
if [ "$node_major" -lt 20 ] || { [ "$node_major" -eq 20 ] && [ "$node_minor" -lt 12 ]; }; then
  echo "deps.sh: Node.js $node_version is too old; the tests need Node.js 20.12 or later." >&2
  exit 1
fi
