#!/usr/bin/env bash
# Builds kelvane and its demo, makes a fresh SoftHSM2 token in BUILD_DIR/demo and
# runs the demo on it: the Java program, then the tool in kelvane.jar.
# usage: scripts/demo.sh [BUILD_DIR]   (default: $KELVANE_BUILD_DIR, else build/)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-${KELVANE_BUILD_DIR:-$root/build}}
jobs=$(nproc 2>/dev/null || echo 2)

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" --parallel "$jobs" --target kelvane kelvane_jar kelvane_demo >/dev/null
build_dir=$(cd "$build_dir" && pwd)

echo "Making a SoftHSM2 token in $build_dir/demo (test PINs: see tests/fixture/make-softhsm-token.sh)"
"$root/tests/fixture/make-softhsm-token.sh" "$build_dir/demo"
echo
"$root/demo/run-demo.sh" \
  --classpath "$build_dir/kelvane.jar:$build_dir/kelvane-demo.jar" \
  --library-dir "$build_dir" \
  --fixture-dir "$build_dir/demo" \
  --tool-jar "$build_dir/kelvane.jar"
