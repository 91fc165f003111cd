#!/usr/bin/env bash
# Runs qorvex.bench.CardBench in one JVM on the virtual card, then counts the
# module calls (card signatures among them) of keytool -list through the
# provider and through SunPKCS11. The command of tests/fixture/virtual-card.sh run:
#   run-card-bench.sh BUILD_DIR ENV_FILE [ARGS...]
# ENV_FILE is the card's fixture.env, read here, after the fixture has made it.
set -euo pipefail
build_dir=$1
env_file=$2
shift 2
# shellcheck disable=SC1090
. "$env_file"
. "$(dirname "${BASH_SOURCE[0]}")/count-module-calls.sh"
jdk=/usr/lib/jvm/java-17-openjdk-amd64/bin
export LD_LIBRARY_PATH=$KELVANE_MODULE_DIR
export KELVANE_JAR=$build_dir/kelvane.jar
export KELVANE_BENCH_WORK=$build_dir/bench/card-work
rm -rf "$KELVANE_BENCH_WORK"
mkdir -p "$KELVANE_BENCH_WORK"
# The provider's pairing memo goes here, not into the user's own cache.
export XDG_CACHE_HOME=$KELVANE_BENCH_WORK/cache

# No -Xcheck:jni here: it would add its checks to every JNI call measured. The
# library's initialize report goes to standard output; the figures do not need it.
"$jdk/java" -Xms128m -Xmx128m "-Djava.library.path=$build_dir:$build_dir/bench" \
  -cp "$KELVANE_JAR:$build_dir/bench/kelvane-bench.jar" qorvex.bench.CardBench "$@" </dev/null |
  grep -v -E '^(cryptokiVersion|major:|flags:|libraryDescription:|libraryVersion|manufacturerID:)'

echo
opensc=$(readlink -f "$KELVANE_MODULE_DIR/OmbrelPKCS11.dll")
count_calls "keytool -list through the provider (two keys, two certificates)" "$opensc" \
  "$jdk/keytool" -list -keystore NONE -storetype PKCS11 -providerClass qorvex.provider.KelvaneProvider \
  -providerArg "label=$KELVANE_TEST_LABEL" -providerPath "$KELVANE_JAR" -storepass "$KELVANE_TEST_PIN"
# SunPKCS11 with CardBench's settings, the spy in front of OpenSC as its library.
sed "s|^library = .*|library = $KELVANE_BENCH_WORK/spy/module/OmbrelPKCS11.dll|" \
  "$KELVANE_BENCH_WORK/sunpkcs11-card.cfg" >"$KELVANE_BENCH_WORK/sunpkcs11-spy.cfg"
count_calls "keytool -list through SunPKCS11" "$opensc" \
  "$jdk/keytool" -list -keystore NONE -storetype PKCS11 -addprovider SunPKCS11 \
  -providerArg "$KELVANE_BENCH_WORK/sunpkcs11-spy.cfg" -storepass "$KELVANE_TEST_PIN"
