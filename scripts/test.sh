#!/usr/bin/env bash
# Installs what is missing, configures and builds kelvane, and runs every test:
# the native build with ctest, then the Windows build under Wine.
# usage: scripts/test.sh [BUILD_DIR]   (default: $KELVANE_BUILD_DIR, else build/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-${KELVANE_BUILD_DIR:-$root/build}}
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "$jobs"
(cd "$build_dir" && ctest --output-on-failure --no-tests=error --parallel "$jobs")

# The shipped platform: kelvane.dll cross-built, its C++ tests run under Wine.
KELVANE_NO_INSTALL=1 "$root/scripts/test-windows.sh" "$build_dir-windows"
