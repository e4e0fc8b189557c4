#!/usr/bin/env bash
# The README's C program and examples/first_frame.c, which CI builds and
# runs, are the same file.
set -euo pipefail
exec bash "$(dirname "$0")/../readme-program.sh" check
