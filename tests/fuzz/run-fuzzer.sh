#!/usr/bin/env bash
# Runs the token fuzzer: first every saved finding (tests/fuzz/findings/) and
# every seed once, then SECONDS of fuzzing on WORKERS cores over a corpus kept
# in WORK/corpus between runs. Prints the executions done; exits non-zero on a
# finding, whose input libFuzzer saves as WORK/crash-*.
#
# usage: run-fuzzer.sh --fuzzer BIN --seeds BIN --work DIR [--seconds N] [--workers N]
set -euo pipefail

fuzzer= seeds= work= seconds=60 workers=1
while [ $# -gt 0 ]; do
  case $1 in
    --fuzzer) fuzzer=$2; shift 2 ;;
    --seeds) seeds=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    *) echo "run-fuzzer.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$fuzzer" ] || [ -z "$seeds" ] || [ -z "$work" ]; then
  echo "usage: run-fuzzer.sh --fuzzer BIN --seeds BIN --work DIR [--seconds N] [--workers N]" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fuzzer=$(readlink -f "$fuzzer")
seeds=$(readlink -f "$seeds")
mkdir -p "$work"
work=$(readlink -f "$work")

mkdir -p "$work/corpus"
rm -rf "$work/seeds" "$work"/fuzz-*.log
mkdir "$work/seeds"
"$seeds" "$work/seeds"
cd "$work"

# Findings fixed before stay fixed; each seed passes every check as it is.
replay=("$work/seeds"/*)
if compgen -G "$here/findings/*" >/dev/null; then replay+=("$here/findings"/*); fi
"$fuzzer" -runs=1 "${replay[@]}" >replay.log 2>&1 || {
  cat replay.log >&2
  echo "run-fuzzer.sh: FAILED: a seed or a saved finding fails the checks" >&2
  exit 1
}
echo "run-fuzzer.sh: ${#replay[@]} seeds and saved findings pass"

# -rss_limit_mb: the biggest allocation a hostile module can ask the library for
# is 64 KiB, so anything near the limit is a leak.
options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1)
status=0
if [ "$workers" -le 1 ]; then
  "$fuzzer" "${options[@]}" corpus seeds >fuzz-0.log 2>&1 || status=$?
else
  "$fuzzer" "${options[@]}" -fork="$workers" corpus seeds >fuzz-0.log 2>&1 || status=$?
fi
# A single run prints stat::number_of_executed_units; a fork run, its workers' totals.
executions=$(awk '/stat::number_of_executed_units:/ { sum += $2 } END { print sum + 0 }' fuzz-*.log)
if [ "$workers" -gt 1 ]; then
  executions=$(grep -o '^#[0-9]*' fuzz-0.log | tail -n 1 | tr -d '#')
fi
echo "run-fuzzer.sh: ${executions:-0} executions in ${seconds}s on $workers worker(s), corpus $(ls corpus | wc -l) inputs"
if [ "$status" -ne 0 ] || compgen -G "crash-*" >/dev/null || compgen -G "leak-*" >/dev/null; then
  tail -n 60 fuzz-0.log >&2
  echo "run-fuzzer.sh: FAILED: finding saved in $work ($(ls crash-* leak-* timeout-* oom-* 2>/dev/null | tr '\n' ' '))" >&2
  exit 1
fi
echo "run-fuzzer.sh: no finding"
