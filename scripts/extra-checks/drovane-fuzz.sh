#!/usr/bin/env bash
# Fuzzes the setup tool's root-file reader and writer for about a minute
# with libFuzzer (clang, AddressSanitizer and UBSan). Fails on any crash,
# sanitizer report, leak or written form that is not a fixed point.
# Usage: scripts/extra-checks/drovane-fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
src=src/bin/drovane/fuzz
build=build/drovane-fuzz

cmake -S "$src" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 >"$build.build.log" 2>&1 || { tail -n 40 "$build.build.log"; exit 1; }

# New inputs go to the scratch corpus; the committed seeds stay as they are.
mkdir -p "$build/corpus" "$build/artifacts"
set +e
"$build/root_file_fuzz" "$build/corpus" "$src/corpus" \
  -dict="$src/xml.dict" -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 >"$build/fuzz.log" 2>&1
status=$?
set -e
grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$build/fuzz.log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$build/fuzz.log"
  echo "drovane fuzzing found a problem (status $status); reproducer in $build/artifacts/"
  exit 1
fi
