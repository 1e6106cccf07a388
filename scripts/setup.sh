#!/usr/bin/env bash
# Installs, idempotently, everything the build and the tests need on a fresh Debian machine.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  build-essential g++ clang lld cmake ninja-build pkg-config
  clang-format clang-tidy python3
  libgtest-dev libgmock-dev libbenchmark-dev libpng-dev zlib1g-dev
  libclang-rt-14-dev
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64
  wine wine32:i386 wine64 fonts-wine xvfb x11-apps imagemagick xdotool
  libjpeg62-turbo-dev plasma-workspace-wallpapers mate-backgrounds
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The posix thread model of mingw gives a full C++ runtime that can be linked statically.
for t in i686 x86_64; do
  if update-alternatives --list "$t-w64-mingw32-g++" 2>/dev/null | grep -q posix; then
    $SUDO update-alternatives --set "$t-w64-mingw32-g++" "/usr/bin/$t-w64-mingw32-g++-posix" >/dev/null
    $SUDO update-alternatives --set "$t-w64-mingw32-gcc" "/usr/bin/$t-w64-mingw32-gcc-posix" >/dev/null
  fi
done
echo "setup: all build and test dependencies are present"
