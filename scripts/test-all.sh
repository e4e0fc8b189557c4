#!/usr/bin/env bash
# Builds the presets named (default: host, host-tsan, linux-x86, windows-x64
# and release) and runs each one's test suite, except release: of that one
# it builds what users run, the example session, the README's first program,
# the setup tool and the benchmarks, and runs the session as
# scripts/run-example.sh does, the README's commands and each benchmark for
# one round, so that none can break unnoticed. Then the extra checks. Fails
# when any of these fails.
# Usage: scripts/test-all.sh [preset ...]
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh || exit 1
# Nothing installed by hand may stand in for a missing install step.
bash scripts/check-deps.sh || exit 1
bash scripts/check-deps-selftest.sh || exit 1

presets=("$@")
((${#presets[@]})) || presets=(host host-tsan linux-x86 windows-x64 release)
jobs=$(nproc)
failed=()

# What users run from the release build: the main job, the README's
# commands (its first program among them) and the benchmarks, one round
# each (they must run to the end; their figures are not judged).
run_release_programs() {
  local name log
  echo "=== release: example session ==="
  if ! bash scripts/run-example.sh >build/release/example.log 2>&1; then
    tail -n 60 build/release/example.log
    failed+=("release (example session)")
  fi
  echo "=== release: the README's commands ==="
  if ! bash scripts/readme-program.sh run >build/release/readme-program.log 2>&1; then
    tail -n 60 build/release/readme-program.log
    failed+=("release (README commands)")
  fi
  for name in fendrel_bench api_bench teardown_bench; do
    echo "=== release: $name, one round ==="
    log=build/release/$name.log
    if ! "build/release/bin/$name" --rounds 1 >"$log" 2>&1; then
      tail -n 60 "$log"
      failed+=("release ($name)")
    fi
  done
}

for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  [ "$preset" = windows-x64 ] && bash scripts/wine-prime.sh
  if ! cmake --preset "$preset" >/dev/null; then failed+=("$preset (configure)"); continue; fi
  # The release suite is the host suite without sanitizers; leaving it out
  # keeps a run on two cores well inside CI's time (building the whole
  # preset and then ctest --preset release runs it). The setup tool is built
  # as an installation takes it.
  targets=()
  [ "$preset" = release ] && targets=(--target example_session first_frame drovane fendrel_bench api_bench teardown_bench)
  if ! cmake --build --preset "$preset" -j "$jobs" "${targets[@]}" >"build/$preset.build.log" 2>&1; then
    tail -n 60 "build/$preset.build.log"
    failed+=("$preset (build)")
    continue
  fi
  if [ "$preset" = release ]; then
    run_release_programs
  else
    ctest --preset "$preset" -j "$jobs" || failed+=("$preset (tests)")
  fi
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
