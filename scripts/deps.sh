#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
pkgs=(
  build-essential cmake ninja-build pkg-config ccache lld git
  nlohmann-json3-dev libtomlplusplus-dev libsqlite3-dev sqlite3
  libcurl4-openssl-dev libssl-dev openssl libpcre2-dev libsecret-1-dev libicu-dev
  zlib1g-dev libbrotli-dev libpng-dev uuid-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus gnome-keyring libsecret-tools libcpp-httplib-dev
  bash procps fonts-dejavu-core xdg-utils
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
