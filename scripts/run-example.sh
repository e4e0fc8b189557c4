#!/usr/bin/env bash
# The main job: an example D-PDU application session against the simulated
# CAN driver, on a release build of the library.
#
# The session runs with a home folder of its own, build/release/example-home,
# made afresh each run, so that the library's configuration file and log go
# there and the user's home is left as it was. Logging is set to info, and
# the log stays in that folder after the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target example_session >/dev/null
bin=$PWD/build/release/bin
home=$PWD/build/release/example-home
log=$home/velmora.log
rm -rf "$home"
mkdir -p "$home"
printf 'loglevel = info\nlogpath = %s\n' "$log" >"$home/.velmora.conf"
status=0
# USERPROFILE would be read before HOME.
env -u USERPROFILE HOME="$home" LD_LIBRARY_PATH="$bin" "$bin/dpdu_session" "$bin/libvelmora.so" "$@" || status=$?
echo "The library's log of this session: $log"
exit "$status"
