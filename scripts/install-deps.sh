#!/usr/bin/env bash
# Installs what the builds, tests, benchmarks and scripts need on a fresh
# Debian machine, then makes sure every tool they call is there.
set -euo pipefail
cd "$(dirname "$0")"
source deps/list.sh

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

absent=0
for entry in "${tools[@]}"; do
  tool=${entry%:*} package=${entry##*:}
  if [[ $tool == /* ]]; then [ -e "$tool" ] && continue
  else command -v "$tool" >/dev/null && continue
  fi
  echo "install-deps: '$tool' is missing after the install; it comes from the Debian package '$package'" >&2
  absent=1
done
exit "$absent"
