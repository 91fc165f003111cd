#!/bin/bash
# Cross-builds kelvane for 64-bit Windows with mingw-w64 and runs its tests
# under Wine.
#
#   scripts/test-windows.sh [BUILD_DIR]      default: build-windows in the repository
#
# Installs what the Windows build needs when it is missing and this runs as
# root (KELVANE_NO_INSTALL=1 prevents that). Exit code: ctest's; 77 when Wine
# is missing, after building and running the checks that need no Wine.
# JOBS sets the parallelism of the build and of ctest.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-windows}
jobs=${JOBS:-$(nproc)}

have_compiler() { command -v x86_64-w64-mingw32-g++-win32 >/dev/null; }
have_gtest_sources() { [ -f /usr/src/googletest/CMakeLists.txt ]; }
have_wine() { [ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || command -v wine >/dev/null; }

missing=()
have_compiler || missing+=(g++-mingw-w64-x86-64-win32)
have_gtest_sources || missing+=(googletest)
have_wine || missing+=(wine wine64)
if [ ${#missing[@]} -gt 0 ] && [ "${KELVANE_NO_INSTALL:-0}" != 1 ] && [ "$(id -u)" = 0 ]; then
  echo "test-windows: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; then
    apt-get update >/dev/null
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi
have_compiler || { echo "test-windows: x86_64-w64-mingw32-g++-win32 is missing" >&2; exit 1; }
have_gtest_sources || { echo "test-windows: /usr/src/googletest is missing" >&2; exit 1; }

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}"
cmake --build "$build" --parallel "$jobs"

if ! have_wine; then
  echo "test-windows: Wine is missing; the tests under Wine are skipped, only the DLL checks run" >&2
  ctest --test-dir "$build" --output-on-failure -R '^windows_dll_(exports|imports)$'
  exit 77
fi
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 300
