#!/usr/bin/env bash
# Checks the Maven repository that scripts/release.sh writes beside the jar:
# qorvex/kelvane/VERSION/ holds the release's jar and sources jar as they are, a
# javadoc jar with pages for qorvex and qorvex.provider and none for the tool,
# and the pom, each with checksums that match; the pom names the coordinates and
# the license and no dependency; maven-metadata.xml lists the version; and the
# jar is the module qorvex.kelvane whatever its file name.
#
# usage: check-maven-layout.sh --dist DIR --version VERSION --jar-tool JAR
set -euo pipefail

dist=
version=
jar_tool=
while [ $# -gt 0 ]; do
  case $1 in
    --dist) dist=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --jar-tool) jar_tool=$2; shift 2 ;;
    *) echo "usage: check-maven-layout.sh --dist DIR --version VERSION --jar-tool JAR" >&2; exit 2 ;;
  esac
done
if [ -z "$dist" ] || [ -z "$version" ] || [ -z "$jar_tool" ]; then
  echo "usage: check-maven-layout.sh --dist DIR --version VERSION --jar-tool JAR" >&2
  exit 2
fi
fail() {
  echo "check-maven-layout.sh: FAILED: $*" >&2
  exit 1
}

artifact=$dist/maven/qorvex/kelvane
dir=$artifact/$version
base=$dir/kelvane-$version
for file in "$base.jar" "$base-sources.jar" "$base-javadoc.jar" "$base.pom" "$artifact/maven-metadata.xml"; do
  [ -s "$file" ] || fail "$file is missing or empty"
  for sum in md5 sha1 sha256 sha512; do
    [ -f "$file.$sum" ] || fail "$file.$sum is missing"
    [ "$(cat "$file.$sum")" = "$("${sum}sum" "$file" | cut -d' ' -f1)" ] || fail "$file.$sum does not match $file"
  done
done
echo "jar, sources, javadoc, pom and metadata present, each with matching .md5, .sha1, .sha256 and .sha512"

cmp -s "$base.jar" "$dist/kelvane-$version.jar" || fail "the repository's jar is not the release's"
cmp -s "$base-sources.jar" "$dist/kelvane-$version-sources.jar" || fail "the repository's sources jar is not the release's"

pom=$base.pom
for line in '<groupId>qorvex</groupId>' '<artifactId>kelvane</artifactId>' "<version>$version</version>" \
    '<packaging>jar</packaging>' '<name>Apache License, Version 2.0</name>'; do
  [ "$(grep -cF -- "$line" "$pom")" -eq 1 ] || fail "the pom does not have $line exactly once"
done
! grep -q '<dependenc' "$pom" || fail "the pom names dependencies; the jar needs none"
grep -qF "<version>$version</version>" "$artifact/maven-metadata.xml" || fail "maven-metadata.xml does not list $version"
echo "pom: qorvex:kelvane:$version, jar, Apache License 2.0, no dependencies"

pages=$("$jar_tool" --list --file "$base-javadoc.jar")
for page in qorvex/Token.html qorvex/provider/KelvaneProvider.html qorvex/provider/DigestInfo.html index.html; do
  grep -qx "$page" <<<"$pages" || fail "the javadoc jar has no $page"
done
! grep -q '^qorvex/tool/' <<<"$pages" || fail "the javadoc jar documents qorvex.tool, which is not API"
! grep -q 'NativeLibrary\|TokenState' <<<"$pages" || fail "the javadoc jar documents classes that are not public"
echo "javadoc: pages for Token, KelvaneProvider and DigestInfo, none for qorvex.tool"

# A build tool may rename the file: the module name must not follow.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$base.jar" "$work/renamed-by-a-build-tool.jar"
described=$("$jar_tool" --describe-module --file "$work/renamed-by-a-build-tool.jar")
# (An automatic module's version comes from its file name, so the renamed one has none.)
grep -qx 'qorvex\.kelvane automatic' <<<"$described" ||
  fail "jar --describe-module does not show the module qorvex.kelvane: $described"
grep -qx 'provides java.security.Provider with qorvex.provider.KelvaneProvider' <<<"$described" ||
  fail "the module does not provide the JCA provider: $described"
echo "jar --describe-module of the renamed jar: qorvex.kelvane automatic, provides the JCA provider"
echo "check-maven-layout.sh: passed"
