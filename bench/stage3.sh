#!/usr/bin/env bash
# Times stage 3 (lifting every graph) against a plain capstone decode of the
# same code section, measured in one process by bench_stage3; the target is
# lifting <= 0.5 x decoding.
#
# Usage: bench/stage3.sh [ELF-FILE...]   (default: /usr/bin/gdb)
# BENCH_RUNS sets the runs per measurement (default 5); the best is reported.
# Builds a Release tree in build/stage3-bench first. Exit status 1 when a file
# misses the target.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/stage3-bench"
jobs=${JOBS:-4}
if [ $# -eq 0 ]; then
  set -- /usr/bin/gdb
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DVESK_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target bench_stage3 >/dev/null

status=0
for file in "$@"; do
  "$build/bench/bench_stage3" "$file" || status=1
  echo
done
exit $status
