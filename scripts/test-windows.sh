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
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 300
