#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a while:
#   scripts/fuzz.sh [seconds per target]   (default 5; ./test uses the default)
# Seeds come from tests/fuzz/corpus/<target>/ (replayed first, so a crash kept
# there fails every run until fixed); what the fuzzer learns stays in
# fuzz-out/<target>/corpus. Crashes land in fuzz-out/<target>/ and fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
# The sanitizer tree of ./test, which also holds the fuzz targets. A tree
# made by another compiler is started afresh.
dir=build-asan
if [ -f "$dir/CMakeCache.txt" ] && ! grep -q 'CMAKE_CXX_COMPILER:.*clang' "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DORVALIS_SANITIZE=address \
  -DORVALIS_FUZZ=ON >/dev/null
targets=$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
# shellcheck disable=SC2086
ninja -C "$dir" --quiet $targets
# Two targets at a time, one a core; the results are printed in order.
fuzz_one() {
  local t=$1 out=fuzz-out/$1 seeds=tests/fuzz/corpus/$1
  mkdir -p "$out/corpus"
  [ -d "$seeds" ] || seeds=""
  local log=$out/last.log
  # A private network namespace: the addGame target owns a Host and its
  # sockets. The program's own log lines are discarded (-close_fd_mask=2);
  # sanitizer and fuzzer reports still reach the log file.
  # shellcheck disable=SC2086
  if scripts/netns.sh "$dir/tests/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
      -close_fd_mask=2 -timeout=10 -artifact_prefix="$out/" "$out/corpus" $seeds >"$log" 2>&1; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    printf 'fuzz %-28s ok   %10s executions in %ss\n' "$t" "${runs:-?}" "$seconds" >"$out/result"
  else
    { printf 'fuzz %-28s FAIL (see %s)\n' "$t" "$log"; tail -40 "$log"; } >"$out/result"
    return 1
  fi
}
status=0
set -- $targets
while (($#)); do
  pids=()
  for t in "$1" "${2:-}"; do
    [ -n "$t" ] || continue
    fuzz_one "$t" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  for t in "$1" "${2:-}"; do [ -n "$t" ] && cat "fuzz-out/$t/result"; done
  shift $(($# < 2 ? $# : 2))
done
exit $status
