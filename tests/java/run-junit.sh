#!/usr/bin/env bash
# Runs JUnit test classes in one JVM (Debian's OpenJDK 17, under -Xcheck:jni) and
# turns its outcome into a ctest result:
#   0   every selected test passed;
#   77  tests were skipped or aborted (a missing tool) and none failed;
#   1   a test failed, no test ran, the JVM failed, or a JNI check warned.
#
# usage: run-junit.sh --classpath CP --library-dir DIR [--module-dir DIR]
#                     [--env-file FILE] [--env NAME=VALUE]... CLASS...
# --library-dir holds libkelvane.so; --module-dir, the only entry of
# LD_LIBRARY_PATH, holds the OmbrelPKCS11.dll the library loads (none without it);
# --env-file is sourced first (the SoftHSM2 fixture's fixture.env).
set -euo pipefail

java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
classpath=
library_dir=
module_dir=
env_file=
extra_env=()
classes=()
while [ $# -gt 0 ]; do
  case $1 in
    --classpath) classpath=$2; shift 2 ;;
    --library-dir) library_dir=$2; shift 2 ;;
    --module-dir) module_dir=$2; shift 2 ;;
    --env-file) env_file=$2; shift 2 ;;
    --env) extra_env+=("$2"); shift 2 ;;
    -*) echo "run-junit.sh: unknown option $1" >&2; exit 2 ;;
    *) classes+=("$1"); shift ;;
  esac
done
if [ -z "$classpath" ] || [ -z "$library_dir" ] || [ ${#classes[@]} -eq 0 ]; then
  echo "usage: run-junit.sh --classpath CP --library-dir DIR [--module-dir DIR] [--env-file FILE] [--env NAME=VALUE]... CLASS..." >&2
  exit 2
fi
if [ ! -x "$java" ]; then
  echo "run-junit.sh: $java not found (package openjdk-17-jdk-headless)" >&2
  exit 1
fi

if [ -n "$env_file" ]; then
  if [ ! -f "$env_file" ]; then
    echo "run-junit.sh: SKIPPED: $env_file missing: the fixture these tests need was not made" >&2
    exit 77
  fi
  # shellcheck disable=SC1090
  . "$env_file"
fi
unset LD_LIBRARY_PATH
if [ -n "$module_dir" ]; then
  export LD_LIBRARY_PATH=$module_dir
fi
for assignment in ${extra_env[@]+"${extra_env[@]}"}; do
  export "${assignment?}"
done

selectors=()
for class in "${classes[@]}"; do
  selectors+=(--select-class "$class")
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$java" -Xcheck:jni "-Djava.library.path=$library_dir" -cp "$classpath" \
  org.junit.platform.console.ConsoleLauncher \
  --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests \
  "${selectors[@]}" </dev/null 2>&1 | tee "$log" || status=$?

if grep -q -e 'WARNING in native method' -e 'FATAL ERROR in native method' "$log"; then
  echo "run-junit.sh: FAILED: the JVM reported a JNI check warning" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "run-junit.sh: FAILED: JUnit exited with $status" >&2
  exit 1
fi

count() {
  awk -v what="$1" '$0 ~ "tests " what { print $2; exit }' "$log"
}
successful=$(count successful)
skipped=$(count skipped)
aborted=$(count aborted)
failed=$(count failed)
if [ -z "$successful" ] || [ -z "$failed" ]; then
  echo "run-junit.sh: FAILED: no JUnit summary in the output" >&2
  exit 1
fi
if [ "$failed" -ne 0 ]; then
  echo "run-junit.sh: FAILED: $failed tests failed" >&2
  exit 1
fi
if [ "$((${skipped:-0} + ${aborted:-0}))" -gt 0 ]; then
  echo "run-junit.sh: SKIPPED: $skipped tests skipped, $aborted aborted ($successful passed)" >&2
  exit 77
fi
if [ "$successful" -eq 0 ]; then
  echo "run-junit.sh: FAILED: no test ran" >&2
  exit 1
fi
