#!/usr/bin/env bash
# Installs what is missing, builds a release (scripts/release.sh, into
# BUILD_DIR-release), configures and builds kelvane, and runs every test: the
# native build with ctest (the release's jar checked too), then the Windows
# build under Wine, then the sanitizer, valgrind and fuzz runs.
# usage: scripts/test.sh [BUILD_DIR]   (default: $KELVANE_BUILD_DIR, else build/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-${KELVANE_BUILD_DIR:-$root/build}}
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/install-deps.sh"
# A release built as scripts/release.sh builds it, for the release tests (ctest -L release)
# to check the jar it writes: the libraries inside, and the demo run from the jar alone.
release_dir=$(mkdir -p "$build_dir-release" && cd "$build_dir-release" && pwd)
KELVANE_NO_INSTALL=1 JOBS=$jobs "$root/scripts/release.sh" --build-dir "$release_dir" --out "$release_dir/dist"
release_jar=$release_dir/dist/kelvane-$(cat "$release_dir/linux/kelvane-version.txt").jar
# The benchmarks are built too, so that they keep compiling; scripts/bench.sh runs them.
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_BUILD_BENCH=ON \
  "-DKELVANE_RELEASE_JAR=$release_jar"
cmake --build "$build_dir" --parallel "$jobs"
(cd "$build_dir" && ctest --output-on-failure --no-tests=error --parallel "$jobs")

# The shipped platform: kelvane.dll cross-built, its C++ tests run under Wine.
KELVANE_NO_INSTALL=1 "$root/scripts/test-windows.sh" "$build_dir-windows"

# The checking runs: the C++ tests under ASan/UBSan and under valgrind, and a
# bounded run of the hostile-module fuzzer.
"$root/scripts/test-sanitizers.sh" "$build_dir"
