#!/usr/bin/env bash
# Builds every preset and runs its test suite; fails when any preset fails.
# Usage: scripts/test-all.sh [preset ...]   (default: all four)
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
# Nothing installed by hand may stand in for a missing install step.
bash scripts/check-deps.sh || exit 1
bash scripts/check-deps-selftest.sh || exit 1

presets=("$@")
((${#presets[@]})) || presets=(host host-tsan linux-x86 windows-x64)
jobs=$(nproc)
failed=()
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  [ "$preset" = windows-x64 ] && bash scripts/wine-prime.sh
  if ! cmake --preset "$preset" >/dev/null; then failed+=("$preset (configure)"); continue; fi
  if ! cmake --build --preset "$preset" -j "$jobs" >"build/$preset.build.log" 2>&1; then
    tail -n 60 "build/$preset.build.log"
    failed+=("$preset (build)")
    continue
  fi
  ctest --preset "$preset" -j "$jobs" || failed+=("$preset (tests)")
done

for extra in scripts/extra-checks/*.sh; do
  [ -e "$extra" ] || continue
  echo "=== $(basename "$extra" .sh) ==="
  bash "$extra" || failed+=("$(basename "$extra" .sh)")
done

if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All presets passed: ${presets[*]}"
