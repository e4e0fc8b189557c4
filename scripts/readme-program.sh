#!/usr/bin/env bash
# Keeps the README's "Using the library" true. Its one ```c block is
# examples/first_frame.c byte for byte (check), and the commands of the
# README's ```sh blocks, which build and run that program and look at the
# simulated driver's functions, run without failing (run).
# Usage: scripts/readme-program.sh check | run
set -euo pipefail
cd "$(dirname "$0")/.."

# The lines inside the README's fenced blocks of one language, in order.
blocks() {
  awk -v fence='```'"$1" '
    /^```/ {
      if (state == "") { state = ($0 == fence) ? "in" : "other" } else { state = "" }
      next
    }
    state == "in" { print }
  ' README.md
}

check() {
  local count
  count=$(grep -c '^```c$' README.md || true)
  if [ "$count" != 1 ]; then
    echo "README.md holds $count \`\`\`c blocks; the first program is meant to be the one"
    return 1
  fi
  if ! diff -u examples/first_frame.c <(blocks c); then
    echo "README.md's C program differs from examples/first_frame.c (above: - the file, + the README)"
    return 1
  fi
  echo "README.md's C program is examples/first_frame.c"
}

# With a home folder of their own, so that the library's configuration
# file goes there and not into the home of whoever runs CI.
run() {
  local home=build/release/readme-home commands
  commands=$(blocks sh)
  [ -n "$commands" ] || { echo "README.md holds no \`\`\`sh block"; return 1; }
  rm -rf "$home"
  mkdir -p "$home"
  printf '%s\n' "$commands"
  env -u USERPROFILE HOME="$PWD/$home" bash -euo pipefail -c "$commands"
}

case "${1:-}" in
  check) check ;;
  run) run ;;
  *) echo "usage: $0 check | run" >&2; exit 2 ;;
esac
