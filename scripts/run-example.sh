#!/usr/bin/env bash
# The main job: an example D-PDU application session against the simulated
# CAN driver, on a release build of the library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target example_session >/dev/null
bin=build/release/bin
LD_LIBRARY_PATH="$bin" "$bin/dpdu_session" "$bin/libvelmora.so" "$@"
