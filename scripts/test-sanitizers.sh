#!/usr/bin/env bash
# The checking runs of the test command, each in a build directory of its own:
#   asan      every C++ test built with AddressSanitizer and UndefinedBehaviorSanitizer
#             (the fake modules too, since the library loads them), leak checks on;
#   valgrind  every C++ test of a plain build under valgrind memcheck, failing on any
#             error and on definite leaks;
#   fuzz      the hostile-module fuzzer (clang 14, libFuzzer): seeds, saved findings,
#             then KELVANE_FUZZ_SECONDS (default 60) of fuzzing on one core.
# The C++ tests are every ctest entry but the Java, SoftHSM2, demo, soak and release ones.
#
# usage: scripts/test-sanitizers.sh [BUILD_DIR] [asan] [valgrind] [fuzz]
#   BUILD_DIR (default: $KELVANE_BUILD_DIR, else build/) names the directories
#   BUILD_DIR-asan, BUILD_DIR-valgrind, BUILD_DIR-fuzz; without run names all three run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KELVANE_BUILD_DIR:-$root/build}
runs=()
for argument in "$@"; do
  case $argument in
    asan | valgrind | fuzz) runs+=("$argument") ;;
    *) build_dir=$argument ;;
  esac
done
[ ${#runs[@]} -gt 0 ] || runs=(asan valgrind fuzz)
build_dir=${build_dir%/}
jobs=$(nproc 2>/dev/null || echo 2)
cpp_tests=(-LE '^(java|softhsm|demo|soak|release)$')

"$root/scripts/install-deps.sh"

for run in "${runs[@]}"; do
  echo "==== test-sanitizers.sh: $run"
  dir=$build_dir-$run
  case $run in
    asan)
      cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON
      cmake --build "$dir" --parallel "$jobs"
      (cd "$dir" &&
        ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
        UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --output-on-failure --no-tests=error --parallel "$jobs" "${cpp_tests[@]}")
      ;;
    valgrind)
      valgrind=$(command -v valgrind) || { echo "test-sanitizers.sh: valgrind not found" >&2; exit 1; }
      # Every test executable runs under valgrind, as an emulator would run it.
      # A test that counts allocations with an allocator of its own keeps it:
      # valgrind still sees the C library's allocations underneath.
      cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CROSSCOMPILING_EMULATOR=$valgrind;--quiet;--error-exitcode=99;--leak-check=full;--errors-for-leak-kinds=definite;--show-leak-kinds=definite;--soname-synonyms=somalloc=nouserintercepts"
      cmake --build "$dir" --parallel "$jobs"
      (cd "$dir" && ctest --output-on-failure --no-tests=error --parallel "$jobs" "${cpp_tests[@]}")
      ;;
    fuzz)
      clang=$(command -v clang++-14) || { echo "test-sanitizers.sh: clang++-14 not found" >&2; exit 1; }
      cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$clang" -DKELVANE_FUZZ=ON \
        -DKELVANE_FUZZ_SECONDS="${KELVANE_FUZZ_SECONDS:-60}"
      cmake --build "$dir" --parallel "$jobs" --target kelvane_token_fuzzer kelvane_fuzz_seeds
      (cd "$dir" && ctest --output-on-failure --no-tests=error -L '^fuzz$')
      ;;
  esac
done
