#!/usr/bin/env bash
# Installs what building, running and testing need; does nothing when all is there.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  brotli libbrotli-dev ca-certificates googletest libgtest-dev
  python3 python3-gi gir1.2-glib-2.0 dbus openssl xvfb xauth x11-utils xdotool trayer openbox dbus-x11 imagemagick
  desktop-file-utils libglib2.0-bin
  debhelper dpkg-dev lintian appstream man-db
  sway waybar grim gir1.2-gtk-3.0
  binutils-mingw-w64-x86-64 chromium curl procps python3-webencodings
  libjs-text-encoding
  nginx-light
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from elsewhere with its own npm; take Debian's only when there is none.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
