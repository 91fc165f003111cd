#!/usr/bin/env bash
# Runs the demo on a SoftHSM2 token made by tests/fixture/make-softhsm-token.sh,
# in Debian's OpenJDK 17 under -Xcheck:jni. Fails when the demo fails or the JVM
# reports a JNI check warning.
#
# usage: run-demo.sh --classpath KELVANE_JAR:DEMO_JAR --library-dir DIR --fixture-dir DIR
set -euo pipefail

java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
classpath=
library_dir=
fixture_dir=
while [ $# -gt 0 ]; do
  case $1 in
    --classpath) classpath=$2; shift 2 ;;
    --library-dir) library_dir=$2; shift 2 ;;
    --fixture-dir) fixture_dir=$2; shift 2 ;;
    *) echo "usage: run-demo.sh --classpath CP --library-dir DIR --fixture-dir DIR" >&2; exit 2 ;;
  esac
done
if [ -z "$classpath" ] || [ -z "$library_dir" ] || [ -z "$fixture_dir" ]; then
  echo "usage: run-demo.sh --classpath CP --library-dir DIR --fixture-dir DIR" >&2
  exit 2
fi
if [ ! -f "$fixture_dir/fixture.env" ]; then
  echo "run-demo.sh: SKIPPED: no token at $fixture_dir (make it with make-softhsm-token.sh)" >&2
  exit 77
fi

# shellcheck disable=SC1091
. "$fixture_dir/fixture.env"
export LD_LIBRARY_PATH=$KELVANE_MODULE_DIR

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$java" -Xcheck:jni "-Djava.library.path=$library_dir" -cp "$classpath" qorvex.demo.Demo \
  </dev/null 2>&1 | tee "$log" || status=$?
if grep -q -e 'WARNING in native method' -e 'FATAL ERROR in native method' "$log"; then
  echo "run-demo.sh: FAILED: the JVM reported a JNI check warning" >&2
  exit 1
fi
exit "$status"
