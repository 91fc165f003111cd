#!/usr/bin/env bash
# Runs JUnit test classes in one JVM (Debian's OpenJDK 17, under -Xcheck:jni) and
# turns its outcome into a ctest result:
#   0   every selected test passed;
#   77  tests were skipped or aborted (a missing tool) and none failed, or
#       --jdk newer found no such JDK;
#   1   a test failed, no test ran, the JVM failed, a JNI check warned, or the
#       JVM warned about native access.
#
# usage: run-junit.sh [--jdk 17|newer] --classpath CP --library-dir DIR
#                     [--module-dir DIR] [--env-file FILE] [--env NAME=VALUE]... CLASS...
# --jdk newer runs the newest JDK under /usr/lib/jvm other than 17, if it is 21
# or later, with native access denied to all code but the class path's.
# --library-dir holds libkelvane.so; --module-dir, the only entry of
# LD_LIBRARY_PATH, holds the OmbrelPKCS11.dll the library loads (none without it);
# --env-file is sourced first (the SoftHSM2 fixture's fixture.env).
set -euo pipefail

jvm_dir=/usr/lib/jvm
java=$jvm_dir/java-17-openjdk-amd64/bin/java
jdk=17
classpath=
library_dir=
module_dir=
env_file=
extra_env=()
classes=()
while [ $# -gt 0 ]; do
  case $1 in
    --jdk) jdk=$2; shift 2 ;;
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
  echo "usage: run-junit.sh [--jdk 17|newer] --classpath CP --library-dir DIR [--module-dir DIR] [--env-file FILE] [--env NAME=VALUE]... CLASS..." >&2
  exit 2
fi
# The feature release of a JDK directory, from its release file; empty if none.
feature_of() {
  sed -n 's/^JAVA_VERSION="\(1\.\)\{0,1\}\([0-9]*\).*/\2/p' "$1/release" 2>/dev/null | head -n 1
}

native_access=()
case $jdk in
  17) ;;
  newer)
    java=
    newest=0
    for dir in "$jvm_dir"/*/; do
      dir=${dir%/}
      [ -L "$dir" ] && continue
      feature=$(feature_of "$dir" || true)
      [ -n "$feature" ] && [ -x "$dir/bin/java" ] || continue
      if [ "$feature" -ne 17 ] && [ "$feature" -ge 21 ] && [ "$feature" -gt "$newest" ]; then
        newest=$feature
        java=$dir/bin/java
      fi
    done
    if [ -z "$java" ]; then
      echo "run-junit.sh: SKIPPED: no JDK 21 or later other than 17 is installed under $jvm_dir" >&2
      exit 77
    fi
    echo "run-junit.sh: JDK $newest: $java"
    # JDK 22 warns when code without native access loads a library; 24 can deny it.
    if [ "$newest" -ge 24 ]; then
      native_access=(--illegal-native-access=deny --enable-native-access=ALL-UNNAMED)
    elif [ "$newest" -ge 22 ]; then
      native_access=(--enable-native-access=ALL-UNNAMED)
    fi
    ;;
  *) echo "run-junit.sh: --jdk takes 17 or newer, not $jdk" >&2; exit 2 ;;
esac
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
# kelvane's cache (the provider's pairing memo in it) goes to a directory of this run's own,
# never to the user's ~/.cache; the tests' child JVMs and tools inherit it.
cache_home=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$cache_home"' EXIT
export XDG_CACHE_HOME=$cache_home
status=0
"$java" -Xcheck:jni ${native_access[@]+"${native_access[@]}"} "-Djava.library.path=$library_dir" -cp "$classpath" \
  org.junit.platform.console.ConsoleLauncher \
  --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests \
  "${selectors[@]}" </dev/null 2>&1 | tee "$log" || status=$?

if grep -q -e 'WARNING in native method' -e 'FATAL ERROR in native method' "$log"; then
  echo "run-junit.sh: FAILED: the JVM reported a JNI check warning" >&2
  exit 1
fi
if grep -q -e 'WARNING: A restricted method' -e 'WARNING: Use --enable-native-access' "$log"; then
  echo "run-junit.sh: FAILED: the JVM warned about native access" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "run-junit.sh: FAILED: JUnit exited with $status" >&2
  exit 1
fi

count() {
  awk -v what="$1 $2" '$0 ~ what { print $2; exit }' "$log"
}
successful=$(count tests successful)
skipped=$(count tests skipped)
# A class whose @BeforeAll assumption fails (a setting its stack does not
# have) aborts as a container, and none of its tests is counted.
tests_aborted=$(count tests aborted)
classes_aborted=$(count containers aborted)
aborted=$((${tests_aborted:-0} + ${classes_aborted:-0}))
failed=$(count tests failed)
if [ -z "$successful" ] || [ -z "$failed" ]; then
  echo "run-junit.sh: FAILED: no JUnit summary in the output" >&2
  exit 1
fi
if [ "$failed" -ne 0 ]; then
  echo "run-junit.sh: FAILED: $failed tests failed" >&2
  exit 1
fi
if [ "$((${skipped:-0} + ${aborted:-0}))" -gt 0 ]; then
  echo "run-junit.sh: SKIPPED: $skipped tests skipped, $aborted tests or classes aborted ($successful passed)" >&2
  exit 77
fi
if [ "$successful" -eq 0 ]; then
  echo "run-junit.sh: FAILED: no test ran" >&2
  exit 1
fi
