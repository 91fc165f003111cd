#!/usr/bin/env bash
# A long run of the hostile-module fuzzer (tests/fuzz/README.md): builds it with
# clang 14 in BUILD_DIR (default build-fuzz/) and fuzzes for SECONDS (default 3600)
# on WORKERS cores (default 4), keeping the corpus in BUILD_DIR/long between runs.
# A finding stops the run; its input is saved in BUILD_DIR/long/crash-*.
#
# usage: scripts/fuzz.sh [--seconds N] [--workers N] [BUILD_DIR]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$root/build-fuzz
seconds=3600
workers=4
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) build_dir=$1; shift ;;
  esac
done

"$root/scripts/install-deps.sh"
clang=$(command -v clang++-14) || { echo "fuzz.sh: clang++-14 not found" >&2; exit 1; }
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$clang" -DKELVANE_FUZZ=ON
cmake --build "$build_dir" --parallel "$(nproc 2>/dev/null || echo 2)" --target kelvane_token_fuzzer kelvane_fuzz_seeds
exec "$root/tests/fuzz/run-fuzzer.sh" --fuzzer "$build_dir/tests/fuzz/kelvane_token_fuzzer" \
  --seeds "$build_dir/tests/fuzz/kelvane_fuzz_seeds" --work "$build_dir/long" --seconds "$seconds" --workers "$workers"
