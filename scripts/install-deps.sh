#!/usr/bin/env bash
# Installs every Debian package the build, the tests, fuzzing, the Windows stage and the app need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev
  qt6-httpserver-dev qt6-websockets-dev
  qcoro-qt6-dev nlohmann-json3-dev libzxing-dev zlib1g-dev libssl-dev
  libxcb1-dev libxcb-shm0-dev
  libbenchmark-dev googletest libgtest-dev
  fonts-inter clang-14 libclang-rt-14-dev clang-format clang-tidy-14
  xvfb xauth xdotool imagemagick qrencode tesseract-ocr tesseract-ocr-eng tesseract-ocr-rus
  g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine64 wine zstd nsis
  wireguard-go wireguard-tools libmnl-dev iperf3 iputils-ping iproute2 nftables libnftables-dev
  dbus-daemon polkitd libatspi2.0-dev at-spi2-core xdg-utils
  qt6-svg-dev qt6-translations-l10n dpkg-dev file desktop-file-utils appstream systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
