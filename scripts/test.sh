#!/usr/bin/env bash
# Installs what is missing, configures and builds kelvane, and runs every test:
# the native build with ctest, then the Windows build under Wine, then the
# sanitizer, valgrind and fuzz runs.
# usage: scripts/test.sh [BUILD_DIR]   (default: $KELVANE_BUILD_DIR, else build/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-${KELVANE_BUILD_DIR:-$root/build}}
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/install-deps.sh"
# The benchmarks are built too, so that they keep compiling; scripts/bench.sh runs them.
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_BUILD_BENCH=ON
cmake --build "$build_dir" --parallel "$jobs"
(cd "$build_dir" && ctest --output-on-failure --no-tests=error --parallel "$jobs")

# The shipped platform: kelvane.dll cross-built, its C++ tests run under Wine.
KELVANE_NO_INSTALL=1 "$root/scripts/test-windows.sh" "$build_dir-windows"

# The checking runs: the C++ tests under ASan/UBSan and under valgrind, and a
# bounded run of the hostile-module fuzzer.
"$root/scripts/test-sanitizers.sh" "$build_dir"
