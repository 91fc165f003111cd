#!/usr/bin/env bash
# Runs the demo on a SoftHSM2 token made by tests/fixture/make-softhsm-token.sh,
# in Debian's OpenJDK 17 under -Xcheck:jni: first the Java program, then, with
# --tool-jar, the same steps through the tool in kelvane.jar. Fails when a step
# fails or the JVM reports a JNI check warning.
#
# usage: run-demo.sh --classpath KELVANE_JAR:DEMO_JAR [--library-dir DIR] --fixture-dir DIR
#                    [--tool-jar KELVANE_JAR]
# Without --library-dir no java.library.path is given: Token then finds the
# library beside kelvane.jar or extracts the one inside it.
set -euo pipefail

java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
classpath=
library_dir=
fixture_dir=
tool_jar=
while [ $# -gt 0 ]; do
  case $1 in
    --classpath) classpath=$2; shift 2 ;;
    --library-dir) library_dir=$2; shift 2 ;;
    --fixture-dir) fixture_dir=$2; shift 2 ;;
    --tool-jar) tool_jar=$2; shift 2 ;;
    *) echo "usage: run-demo.sh --classpath CP [--library-dir DIR] --fixture-dir DIR [--tool-jar JAR]" >&2; exit 2 ;;
  esac
done
if [ -z "$classpath" ] || [ -z "$fixture_dir" ]; then
  echo "usage: run-demo.sh --classpath CP [--library-dir DIR] --fixture-dir DIR [--tool-jar JAR]" >&2
  exit 2
fi
if [ -n "$tool_jar" ] && [ ! -f "$tool_jar" ]; then
  echo "run-demo.sh: $tool_jar not found" >&2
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
work=$(mktemp -d)
trap 'rm -rf "$log" "$work"' EXIT

jni_check() {
  if grep -q -e 'WARNING in native method' -e 'FATAL ERROR in native method' "$log"; then
    echo "run-demo.sh: FAILED: the JVM reported a JNI check warning" >&2
    exit 1
  fi
}

library_path=()
[ -z "$library_dir" ] || library_path=("-Djava.library.path=$library_dir")
status=0
"$java" -Xcheck:jni ${library_path[@]+"${library_path[@]}"} -cp "$classpath" qorvex.demo.Demo \
  </dev/null 2>&1 | tee "$log" || status=$?
jni_check
[ "$status" -eq 0 ] || exit "$status"
[ -n "$tool_jar" ] || exit 0

# The tool, run as a user runs it: java -jar, the library found beside the jar or in it,
# the module through LD_LIBRARY_PATH, the PIN from an environment variable.
slot=$KELVANE_TEST_SLOT
step=10
# Prints a step and the command, then runs it with its output indented; stops the demo if it fails.
tool() {
  local what=$1
  shift
  echo "$step. $what: java -jar kelvane.jar $*"
  step=$((step + 1))
  local code=0
  (cd "$work" && "$java" -Xcheck:jni -jar "$tool_jar" "$@") </dev/null >"$work/out" 2>"$work/err" || code=$?
  cat "$work/out" "$work/err" >"$log"
  jni_check
  sed 's/^./      &/' "$work/err"
  if [ "$code" -ne 0 ]; then
    echo "run-demo.sh: FAILED: the tool exited with status $code" >&2
    exit 1
  fi
}
# Prints a step done by another program, after checking it.
check() {
  echo "$step. $1"
  step=$((step + 1))
}

echo
echo "The same through the tool in kelvane.jar ($tool_jar, under $java -Xcheck:jni):"
tool "list the slots that hold a token" list
sed 's/^./      &/' "$work/out"

tool "fetch the certificate of key 0 as PEM" cert --slot "$slot" --pem --out cert.pem
cmp -s "$work/cert.pem" "$fixture_dir/cert0.pem" || { echo "run-demo.sh: FAILED: cert.pem differs from the token's certificate" >&2; exit 1; }
check "cert.pem is byte for byte the certificate the token was made with"

printf 'Order 4712: 3 barrels of olives\n' >"$work/order.txt"
tool "sign order.txt with key 0" sign --slot "$slot" --in order.txt --out order.sig --pin-env KELVANE_TEST_PIN
openssl x509 -in "$work/cert.pem" -pubkey -noout >"$work/public.pem"
verified=$(openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/order.sig" "$work/order.txt" 2>&1) ||
  { echo "run-demo.sh: FAILED: openssl: $verified" >&2; exit 1; }
check "openssl checked order.sig against cert.pem too: $verified"

printf 'the vault code is 0815' >"$work/secret.txt"
openssl pkeyutl -encrypt -certin -inkey "$work/cert.pem" -in "$work/secret.txt" -out "$work/secret.enc"
check "openssl encrypted secret.txt for cert.pem (RSA PKCS #1 v1.5) into secret.enc"
tool "decrypt secret.enc with key 0" decrypt --slot "$slot" --in secret.enc --pin-env KELVANE_TEST_PIN
cmp -s "$work/out" "$work/secret.txt" || { echo "run-demo.sh: FAILED: the plaintext differs from secret.txt" >&2; exit 1; }
check "the token gave back the text of secret.txt: \"$(cat "$work/out")\""
