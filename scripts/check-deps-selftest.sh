#!/usr/bin/env bash
# Shows that check-deps.sh notices a package dropped from the install list:
# each of these provides a tool that nothing else on the list brings in.
set -uo pipefail
cd "$(dirname "$0")"
status=0
for package in wine qemu-user make cmake clang g++-mingw-w64-x86-64-posix libxml2-dev libgtest-dev; do
  if out=$(bash check-deps.sh --without "$package" 2>&1); then
    echo "check-deps-selftest: the check passed with '$package' dropped from the list" >&2
    status=1
  elif ! grep -q "add '$package'" <<<"$out"; then
    echo "check-deps-selftest: dropping '$package' failed without naming it:" >&2
    printf '%s\n' "$out" >&2
    status=1
  fi
done
((status)) || echo "check-deps-selftest: every dropped package was noticed"
exit "$status"
