#!/usr/bin/env bash
# Installs what the builds and tests need on a fresh Debian machine.
set -euo pipefail
packages=(cmake g++ g++-multilib g++-mingw-w64-x86-64-posix wine64 qemu-user
          googletest libgtest-dev libbenchmark-dev libxml2-dev clang libclang-rt-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
