#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need on a fresh Debian machine.
# Safe to run again: apt skips what is already there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

need_i386=1
if [ "${VIRELIQ_NO_I386:-0}" = "1" ]; then need_i386=0; fi

if [ "$need_i386" = "1" ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -qq
pkgs=(cmake g++ make pkg-config default-jdk-headless
      libjpeg62-turbo-dev libturbojpeg0-dev libyuv-dev
      libgtest-dev libgmock-dev libbenchmark-dev libgif-dev libimagequant-dev valgrind)
if [ "$need_i386" = "1" ]; then
  pkgs+=(g++-multilib libjpeg62-turbo-dev:i386 libturbojpeg0-dev:i386 libyuv-dev:i386
         libgtest-dev:i386 libgif-dev:i386)
fi
$SUDO apt-get install -y -qq --no-install-recommends "${pkgs[@]}" >/dev/null

# Training and measuring tools only (tools/train, tools/eval), never the library or CI:
#   VIRELIQ_TOOLS=1 bash scripts/install-deps.sh
install_tool_deps() {
  $SUDO apt-get install -y -qq --no-install-recommends \
    libdlib-dev libdlib-data libopencv-dev opencv-data \
    plasma-workspace-wallpapers gnome-backgrounds mate-backgrounds ukui-wallpapers >/dev/null
}
if [ "${VIRELIQ_TOOLS:-0}" = "1" ]; then install_tool_deps; fi
