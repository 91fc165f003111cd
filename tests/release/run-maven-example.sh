#!/usr/bin/env bash
# Builds examples/maven, an application outside the project, with Maven offline
# against the release's Maven repository, as a user would, and signs a file
# with it on the SoftHSM2 token made by tests/fixture/make-softhsm-token.sh; the
# signature is checked with openssl against the token's certificate, and must
# fail for the file with one byte changed. Two ways to the dependency:
#   repository    the app's <repository> names the release's file:// URL;
#   install-file  mvn install:install-file puts the jar and its pom into the
#                 local repository, and the app's <repository> leads nowhere.
# Maven runs with a settings file of this test's own (central is Debian's
# /usr/share/maven-repo), a local repository and a HOME inside the test's
# directory: nothing outside it is read or written, nothing is fetched. The app
# runs with the jar that Maven resolved alone: the native library comes from it.
#
# usage: run-maven-example.sh --repository DIR --version VERSION --fixture-dir DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
example=$here/../../examples/maven
java_home=/usr/lib/jvm/java-17-openjdk-amd64
debian_repository=/usr/share/maven-repo
usage="usage: run-maven-example.sh --repository DIR --version VERSION --fixture-dir DIR"
repository=
version=
fixture_dir=
while [ $# -gt 0 ]; do
  case $1 in
    --repository) repository=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --fixture-dir) fixture_dir=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if [ -z "$repository" ] || [ -z "$version" ] || [ -z "$fixture_dir" ]; then
  echo "$usage" >&2
  exit 2
fi

skip() {
  echo "run-maven-example.sh: SKIPPED: $*" >&2
  exit 77
}
fail() {
  echo "run-maven-example.sh: FAILED: $*" >&2
  exit 1
}

command -v mvn >/dev/null 2>&1 || skip "mvn not found (package maven)"
[ -x "$java_home/bin/java" ] || skip "$java_home not found (package openjdk-17-jdk-headless)"
command -v openssl >/dev/null 2>&1 || skip "openssl not found (package openssl)"
# The plugins the example's pom pins, each as Debian packages it (scripts/install-deps.sh).
plugins=$(awk '/<artifactId>maven-.*-plugin<\/artifactId>/ { gsub(/.*<artifactId>|<\/artifactId>.*/, ""); a = $0 }
  /<version>/ && a { gsub(/.*<version>|<\/version>.*/, ""); print a " " $0; a = "" }' "$example/pom.xml")
[ -n "$plugins" ] || fail "no plugin versions found in $example/pom.xml"
while read -r plugin plugin_version; do
  [ -f "$debian_repository/org/apache/maven/plugins/$plugin/$plugin_version/$plugin-$plugin_version.jar" ] ||
    skip "$plugin $plugin_version is not in $debian_repository (its Debian package is in scripts/install-deps.sh)"
done <<<"$plugins"
grep -qF "<version>$version</version>" "$example/pom.xml" ||
  fail "examples/maven/pom.xml does not depend on version $version of qorvex:kelvane"
[ -f "$repository/qorvex/kelvane/$version/kelvane-$version.jar" ] || fail "no kelvane $version in $repository"
[ -f "$fixture_dir/fixture.env" ] || skip "no token at $fixture_dir (make it with make-softhsm-token.sh)"

# shellcheck disable=SC1091
. "$fixture_dir/fixture.env"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
openssl x509 -inform DER -in "$KELVANE_CERT0" -pubkey -noout >"$work/token-public.pem"
{ printf 'Order 4712: 3 barrels of olives\n'; head -c 5000 /dev/urandom; } >"$work/order.bin"

# mvn_offline LOCAL_REPOSITORY ARG...: Maven as the test runs it; the steps it ran
# are shown, its whole log when it fails.
mvn_offline() {
  local local_repository=$1
  shift
  local code=0
  (cd "$work/app" && env -u MAVEN_OPTS -u MAVEN_ARGS HOME="$work/home" JAVA_HOME="$java_home" \
    mvn -B -o -ntp -Dstyle.color=never -s "$here/maven-settings.xml" -gs "$here/maven-settings.xml" \
      "-Dmaven.repo.local=$local_repository" -Daether.offline.protocols=file "$@") \
    >"$work/mvn.log" 2>&1 </dev/null || code=$?
  if [ "$code" -ne 0 ]; then
    sed 's/^/  | /' "$work/mvn.log"
    fail "mvn $* exited with status $code"
  fi
  grep -e '--- ' -e 'BUILD' "$work/mvn.log" | sed 's/^/  | /'
}

# sign_and_verify WAY LOCAL_REPOSITORY: builds the app and signs order.bin with it.
sign_and_verify() {
  local way=$1 local_repository=$2 resolved
  shift 2
  rm -rf "$work/app"
  cp -r "$example" "$work/app"
  rm -rf "$work/app/target"
  mvn_offline "$local_repository" "$@" package
  resolved=$local_repository/qorvex/kelvane/$version/kelvane-$version.jar
  [ -f "$resolved" ] || fail "$way: Maven did not put kelvane $version into its local repository"
  cmp -s "$resolved" "$repository/qorvex/kelvane/$version/kelvane-$version.jar" ||
    fail "$way: the jar Maven resolved is not the release's"

  rm -f "$work/order.sig"
  local code=0
  (cd "$work" && env -u LD_LIBRARY_PATH LD_LIBRARY_PATH="$KELVANE_MODULE_DIR" XDG_CACHE_HOME="$work/cache-$way" \
    TOKEN_PIN="$KELVANE_TEST_PIN" "$java_home/bin/java" -Xcheck:jni \
      -cp "$work/app/target/sign-file-1.0.jar:$resolved" example.signer.SignFile \
      "label=$KELVANE_TEST_LABEL" order.bin order.sig) >"$work/run.log" 2>&1 </dev/null || code=$?
  sed 's/^/  | /' "$work/run.log"
  [ "$code" -eq 0 ] || fail "$way: SignFile exited with status $code"
  ! grep -q -e 'WARNING in native method' -e 'FATAL ERROR in native method' "$work/run.log" ||
    fail "$way: the JVM reported a JNI check warning"
  ls "$work/cache-$way/kelvane/"libkelvane-*.so >/dev/null 2>&1 ||
    fail "$way: the native library was not taken from the jar"
  local verified
  verified=$(openssl dgst -sha256 -verify "$work/token-public.pem" -signature "$work/order.sig" "$work/order.bin" 2>&1) ||
    fail "$way: openssl does not verify the signature with the token's certificate: $verified"
  echo "$way: openssl dgst -sha256 -verify: $verified"
  cp "$work/order.bin" "$work/changed.bin"
  printf '4' | dd of="$work/changed.bin" bs=1 seek=12 conv=notrunc status=none
  ! openssl dgst -sha256 -verify "$work/token-public.pem" -signature "$work/order.sig" "$work/changed.bin" \
    >/dev/null 2>&1 || fail "$way: openssl verifies the signature over the changed file"
  echo "$way: the signature does not verify for the file with one byte changed"
}

sign_and_verify repository "$work/repository-local" "-Dkelvane.repository=file://$repository"

dir=$repository/qorvex/kelvane/$version
mvn_offline "$work/install-local" install:install-file "-Dfile=$dir/kelvane-$version.jar" \
  "-DpomFile=$dir/kelvane-$version.pom" "-Dsources=$dir/kelvane-$version-sources.jar" \
  "-Djavadoc=$dir/kelvane-$version-javadoc.jar"
sign_and_verify install-file "$work/install-local" "-Dkelvane.repository=file://$work/nowhere"

[ ! -e "$work/home/.m2" ] || fail "Maven wrote into HOME/.m2: $(ls -A "$work/home/.m2")"
echo "run-maven-example.sh: passed"
