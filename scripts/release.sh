#!/usr/bin/env bash
# Builds a release of kelvane for 64-bit Windows and Linux x86-64, each in a
# fresh build directory with the tests off, and writes into the output
# directory (default: dist/ in the repository):
#
#   kelvane-VERSION.jar          the classes and tool, with kelvane.dll and
#                                libkelvane.so inside under natives/PLATFORM/
#   kelvane-VERSION-sources.jar  the Java sources
#   kelvane-VERSION.sha256       the SHA-256 of both (sha256sum -c reads it)
#   maven/                       a Maven repository: qorvex/kelvane/VERSION/ holds the jar,
#                                the sources jar, the javadoc jar and the pom, each with its
#                                .md5, .sha1, .sha256 and .sha512, and qorvex/kelvane/ the
#                                maven-metadata.xml of the versions in it
#
# VERSION is the project VERSION in CMakeLists.txt.
#
# usage: scripts/release.sh [--out DIR] [--build-dir DIR]
#   --build-dir  where the two builds go, as DIR/windows and DIR/linux
#                (default: build-release in the repository); both are
#                removed and made afresh
# Installs what is missing first (KELVANE_NO_INSTALL=1 skips that). JOBS sets
# the parallelism of the builds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$root/dist
builds=$root/build-release
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --build-dir) builds=$2; shift 2 ;;
    *) echo "usage: scripts/release.sh [--out DIR] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done

[ "${KELVANE_NO_INSTALL:-0}" = 1 ] || "$root/scripts/install-deps.sh"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1 && [ -n "$(git -C "$root" status --porcelain)" ]; then
  echo "release: note: the working tree has uncommitted changes; they go into this build" >&2
fi

windows=$builds/windows
linux=$builds/linux
rm -rf "$windows" "$linux"

echo "release: building kelvane.dll in $windows"
cmake -S "$root" -B "$windows" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$windows" --parallel "$jobs" --target kelvane >/dev/null

echo "release: building libkelvane.so and the jar in $linux"
cmake -S "$root" -B "$linux" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_TESTS=OFF \
  "-DKELVANE_BUNDLE_NATIVES=windows-x86_64=$windows/kelvane.dll" >/dev/null
cmake --build "$linux" --parallel "$jobs" --target kelvane_bundled_jar kelvane_javadoc_jar >/dev/null

version=$(cat "$linux/kelvane-version.txt")
jar_tool=$(sed -n 's/^Java_JAR_EXECUTABLE:FILEPATH=//p' "$linux/CMakeCache.txt")
mkdir -p "$out"
jar=kelvane-$version.jar
sources=kelvane-$version-sources.jar
cp "$linux/kelvane-bundled.jar" "$out/$jar"
rm -f "$out/$sources"
"$jar_tool" --create --file "$out/$sources" -C "$root/java" .
(cd "$out" && sha256sum "$jar" "$sources" >"kelvane-$version.sha256")

# The Maven repository. Each file's checksums hold the bare hash, as Maven writes them.
artifact=$out/maven/qorvex/kelvane
rm -rf "${artifact:?}/$version"
mkdir -p "$artifact/$version"
with_checksums() {
  local file=$1 sum
  for sum in md5 sha1 sha256 sha512; do
    "${sum}sum" "$file" | cut -d' ' -f1 >"$file.$sum"
  done
}
cp "$out/$jar" "$out/$sources" "$artifact/$version/"
cp "$linux/kelvane-javadoc.jar" "$artifact/$version/kelvane-$version-javadoc.jar"
cp "$linux/kelvane.pom" "$artifact/$version/kelvane-$version.pom"
for file in "$artifact/$version"/*; do
  with_checksums "$file"
done
versions=$(cd "$artifact" && ls -d -- */ | tr -d / | sort -V)
{
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<metadata>'
  echo '  <groupId>qorvex</groupId>'
  echo '  <artifactId>kelvane</artifactId>'
  echo '  <versioning>'
  echo "    <latest>$(echo "$versions" | tail -n 1)</latest>"
  echo "    <release>$(echo "$versions" | tail -n 1)</release>"
  echo '    <versions>'
  echo "$versions" | sed 's|.*|      <version>&</version>|'
  echo '    </versions>'
  echo "    <lastUpdated>$(date -u +%Y%m%d%H%M%S)</lastUpdated>"
  echo '  </versioning>'
  echo '</metadata>'
} >"$artifact/maven-metadata.xml"
with_checksums "$artifact/maven-metadata.xml"

echo "release: kelvane $version in $out:"
(cd "$out" && cat "kelvane-$version.sha256")
echo "release: the Maven repository $out/maven holds qorvex:kelvane" $versions
