#!/usr/bin/env bash
# Runs the demo with a released jar alone: the jar copied into an empty
# directory, no java.library.path given, a cache directory of its own. Token
# must find no library outside the jar and load the one it extracts; the check
# after the demo is that the cache holds exactly that library, by its SHA-256.
#
# usage: run-from-jar.sh --jar RELEASED_JAR --demo-jar DEMO_JAR --fixture-dir DIR
set -euo pipefail

jar=
demo_jar=
fixture_dir=
while [ $# -gt 0 ]; do
  case $1 in
    --jar) jar=$2; shift 2 ;;
    --demo-jar) demo_jar=$2; shift 2 ;;
    --fixture-dir) fixture_dir=$2; shift 2 ;;
    *) echo "usage: run-from-jar.sh --jar JAR --demo-jar JAR --fixture-dir DIR" >&2; exit 2 ;;
  esac
done
if [ -z "$jar" ] || [ -z "$demo_jar" ] || [ -z "$fixture_dir" ]; then
  echo "usage: run-from-jar.sh --jar JAR --demo-jar JAR --fixture-dir DIR" >&2
  exit 2
fi
[ -f "$jar" ] || { echo "run-from-jar.sh: $jar not found" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/app" "$work/unpacked"
cp "$jar" "$work/app/kelvane.jar"
(cd "$work/unpacked" && cmake -E tar xf "$work/app/kelvane.jar" natives/linux-x86_64/libkelvane.so)
bundled=$work/unpacked/natives/linux-x86_64/libkelvane.so
hash=$(sha256sum "$bundled" | cut -d' ' -f1)

export XDG_CACHE_HOME=$work/cache
"$(dirname "${BASH_SOURCE[0]}")/../../demo/run-demo.sh" \
  --classpath "$work/app/kelvane.jar:$demo_jar" \
  --fixture-dir "$fixture_dir" \
  --tool-jar "$work/app/kelvane.jar"

expected=libkelvane-$hash.so
found=$(ls -A "$XDG_CACHE_HOME/kelvane" 2>/dev/null || true)
if [ "$found" != "$expected" ]; then
  echo "run-from-jar.sh: FAILED: the cache holds '$found', not only $expected" >&2
  exit 1
fi
cmp -s "$bundled" "$XDG_CACHE_HOME/kelvane/$expected" ||
  { echo "run-from-jar.sh: FAILED: the cached library differs from the jar's" >&2; exit 1; }
echo "run-from-jar.sh: the demo ran on the library extracted from $(basename "$jar") into $XDG_CACHE_HOME/kelvane/$expected"
