#!/bin/sh
# Runs qorvex.bench.StackBench in one JVM on the module stack that a fixture made:
#   run-stack-bench.sh BUILD_DIR ENV_FILE STACK_NAME [ARGS...]
# ENV_FILE is the fixture's fixture.env (KELVANE_FLOW_LABEL, KELVANE_FLOW_PIN,
# KELVANE_FLOW_MODULE_DIR and the module's own settings); it is read here, after the
# fixture has made it, so this can be the command of a fixture script.
set -eu
build_dir=$1
env_file=$2
KELVANE_BENCH_STACK=$3
shift 3
# shellcheck disable=SC1090
. "$env_file"
export KELVANE_BENCH_STACK
LD_LIBRARY_PATH=$KELVANE_FLOW_MODULE_DIR
export LD_LIBRARY_PATH
# No -Xcheck:jni here: it would add its checks to every JNI call measured.
exec /usr/lib/jvm/java-17-openjdk-amd64/bin/java -Xms128m -Xmx128m \
  "-Djava.library.path=$build_dir:$build_dir/bench" \
  -cp "$build_dir/kelvane.jar:$build_dir/bench/kelvane-bench.jar" qorvex.bench.StackBench "$@" </dev/null
