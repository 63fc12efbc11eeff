#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Vorlan need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libssl-dev librust-blake3-dev libargon2-dev liblz4-dev libturbojpeg0-dev
  libimgui-dev libglfw3-dev libgl-dev libstb-dev fonts-dejavu-core libgl1-mesa-dri libglx-mesa0
  libx11-dev libxext-dev libxfixes-dev libxrandr-dev libxtst-dev libxdamage-dev
  xvfb xauth x11-utils x11-xserver-utils x11-xkb-utils xkb-data xclip xdotool zenity xdg-utils iproute2 util-linux
  b3sum python3 python3-dissononce
  xterm x11vnc tigervnc-scraping-server
  openssh-client openssh-server
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
