#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a while:
#   scripts/fuzz.sh [seconds per target]   (default 5; ./test uses the default)
# Crashes land in fuzz-out/<target>/ and fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
dir=build-fuzz
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DORVALIS_SANITIZE=fuzzer \
    -DORVALIS_FUZZ=ON >/dev/null
fi
targets=$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
ninja -C "$dir" --quiet $targets
status=0
for t in $targets; do
  out=fuzz-out/$t
  mkdir -p "$out/corpus"
  seeds=tests/fuzz/corpus/$t
  [ -d "$seeds" ] || seeds=""
  log=$out/last.log
  if "$dir/tests/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$out/" "$out/corpus" $seeds >"$log" 2>&1; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    printf 'fuzz %-28s ok   %10s executions in %ss\n' "$t" "${runs:-?}" "$seconds"
  else
    printf 'fuzz %-28s FAIL (see %s)\n' "$t" "$log"
    tail -30 "$log"
    status=1
  fi
done
exit $status
