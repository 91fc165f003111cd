#!/bin/bash
# Cross-builds kelvane for 64-bit Windows with mingw-w64 and runs its tests
# under Wine.
#
#   scripts/test-windows.sh [BUILD_DIR]      default: build-windows in the repository
#
# Installs what is missing first, with scripts/install-deps.sh
# (KELVANE_NO_INSTALL=1 skips that). Exit code: ctest's; 77 when Wine is
# missing, after building and running the checks that need no Wine.
# JOBS sets the parallelism of the build and of ctest.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-windows}
jobs=${JOBS:-$(nproc)}

have_wine() { [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || command -v wine >/dev/null; }

[ "${KELVANE_NO_INSTALL:-0}" = 1 ] || "$root/scripts/install-deps.sh"
command -v x86_64-w64-mingw32-g++-win32 >/dev/null || { echo "test-windows: x86_64-w64-mingw32-g++-win32 is missing" >&2; exit 1; }
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "test-windows: /usr/src/googletest is missing" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}"
cmake --build "$build" --parallel "$jobs"

if ! have_wine; then
  echo "test-windows: Wine is missing; the tests under Wine are skipped, only the DLL checks run" >&2
  ctest --test-dir "$build" --output-on-failure -R '^windows_dll_(exports|imports)$'
  exit 77
fi
# The Wine prefix is made before ctest starts: ctest lists the GoogleTest
# programs' tests (under Wine) before any fixture test runs, and a first Wine
# start that makes the prefix takes longer than a listing may.
prefix_bound=${KELVANE_WINE_INIT_TIMEOUT:-600}
echo "test-windows: making the Wine prefix $build/wineprefix (bound ${prefix_bound} s)"
prefix_start=$(date +%s)
if ! timeout "$prefix_bound" "$root/cmake/wine-run.sh" --prefix "$build/wineprefix" --init; then
  echo "test-windows: the Wine prefix could not be made within ${prefix_bound} s; see $build/wineprefix.log" >&2
  exit 1
fi
echo "test-windows: Wine prefix ready after $(( $(date +%s) - prefix_start )) s"
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 300
