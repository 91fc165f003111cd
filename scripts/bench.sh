#!/usr/bin/env bash
# Builds the benchmarks (Release, KELVANE_BUILD_BENCH=ON) and runs them.
#
#   scripts/bench.sh [java|cpp|stacks|provider|all] [-- ARGS...]      default: all
#
# java  makes a fresh SoftHSM2 token with tests/fixture/make-softhsm-token.sh in
#       BUILD_DIR/bench-token, adds a second, empty token to the same store for
#       login + logout, and runs qorvex.bench.TokenBench in one JVM. ARGS go to it:
#       --rounds N (100), --warmup N (5), --slice-ms N (50), --per-round.
# provider makes the JCA provider's token with
#       tests/fixture/make-softhsm-provider-token.sh in BUILD_DIR/bench-provider-token
#       and runs qorvex.bench.ProviderBench: the provider's SHA256withRSA against
#       Token.sign and SunPKCS11 in one JVM, then keytool -list, jarsigner and a cold
#       start through the provider and through SunPKCS11 by turns, then counts the
#       module calls of a keytool -list and a jarsigner run through pkcs11-spy.
#       ARGS: [ROUNDS [RUNS]], throughput rounds (40) and runs per command (15).
# cpp   runs bench/cpp/library_cost_benchmark against the fake module. ARGS go to
#       Google Benchmark; without any it runs 9 interleaved repetitions and
#       prints their median and spread.
# stacks runs qorvex.bench.StackBench once per module stack, each in its own
#       JVM behind its own fixture (tests/fixture/): Token.sign next to the raw
#       loop making the same module calls. ARGS go to it: --rounds N (40),
#       --warmup N (3), --slice-ms N (100). A stack whose fixture cannot be made
#       is reported as skipped, with the reason.
#
# BUILD_DIR is $KELVANE_BUILD_DIR, else build-bench in the repository. The output
# is also written to BUILD_DIR/bench/java-results.txt, cpp-results.txt,
# stacks-results.txt and provider-results.txt.
# Other processes on the machine move the figures: run it on a quiet machine.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${KELVANE_BUILD_DIR:-$root/build-bench}
java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
mode=all
if [ $# -gt 0 ] && [ "$1" != -- ]; then
  mode=$1
  shift
fi
case $mode in
  java | cpp | stacks | provider | all) ;;
  *) echo "usage: scripts/bench.sh [java|cpp|stacks|provider|all] [-- ARGS...]" >&2; exit 2 ;;
esac
extra=()
if [ $# -gt 0 ]; then
  [ "$1" = -- ] || { echo "usage: scripts/bench.sh [java|cpp|stacks|provider|all] [-- ARGS...]" >&2; exit 2; }
  shift
  extra=("$@")
  if [ "$mode" = all ] && [ ${#extra[@]} -gt 0 ]; then
    echo "scripts/bench.sh: ARGS need one benchmark (java, cpp, stacks or provider), not all" >&2
    exit 2
  fi
fi

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_BENCH=ON >/dev/null
targets=()
[ "$mode" != cpp ] && targets+=(kelvane kelvane_jar kelvane_bench kelvane_rawloop)
[ "$mode" = cpp ] || [ "$mode" = all ] && targets+=(library_cost_benchmark)
cmake --build "$build_dir" --parallel "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" >/dev/null
build_dir=$(cd "$build_dir" && pwd)

conditions() {
  echo "machine: $(nproc) processors, $(uname -srm); load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
}

run_java() {
  local token=$build_dir/bench-token
  echo "Making a SoftHSM2 token in $token (test PINs: see tests/fixture/make-softhsm-token.sh)"
  "$root/tests/fixture/make-softhsm-token.sh" "$token" >/dev/null
  # shellcheck disable=SC1091
  . "$token/fixture.env"
  # A logout ends the login on its whole token, so login + logout runs on a
  # token of its own, in the same store and so in the same module instance.
  local label=kelvane-bench-login
  softhsm2-util --init-token --free --label "$label" --pin "$KELVANE_TEST_PIN" \
    --so-pin "${KELVANE_TEST_SO_PIN:-5678}" >/dev/null
  KELVANE_BENCH_LOGIN_SLOT=$(softhsm2-util --show-slots | awk -v want="$label" '
    /^Slot [0-9]+$/ { slot = $2 }
    /^ *Label:/ { sub(/^ *Label: */, ""); sub(/ +$/, ""); if ($0 == want) print slot }')
  export KELVANE_BENCH_LOGIN_SLOT
  export LD_LIBRARY_PATH=$KELVANE_MODULE_DIR
  conditions
  # No -Xcheck:jni here: it would add its checks to every JNI call measured.
  "$java" -Xms256m -Xmx256m "-Djava.library.path=$build_dir:$build_dir/bench" \
    -cp "$build_dir/kelvane.jar:$build_dir/bench/kelvane-bench.jar" qorvex.bench.TokenBench \
    ${extra[@]+"${extra[@]}"} </dev/null
}

run_cpp() {
  conditions
  local args=(--benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
    --benchmark_report_aggregates_only=true)
  [ ${#extra[@]} -gt 0 ] && args=("${extra[@]}")
  "$build_dir/bench/cpp/library_cost_benchmark" "${args[@]}"
}

# One stack: its name, whether its calls end in SoftHSM2 (yes or no), the
# fixture.env its fixture writes, then the fixture command that makes it and
# runs the JVM inside.
run_stack() {
  local name=$1 over_softhsm=$2 env_file=$3
  shift 3
  local status=0
  echo
  echo "=== $name"
  "$@" "$root/bench/java/run-stack-bench.sh" "$build_dir" "$env_file" "$name" \
    ${extra[@]+"${extra[@]}"} 2>&1 | tee "$build_dir/bench/stack.log" || status=$?
  local result
  result=$(grep '^stack-result ' "$build_dir/bench/stack.log" | tail -n 1 || true)
  if [ -n "$result" ]; then
    stack_results+=("$result $over_softhsm")
  elif [ "$status" -eq 77 ]; then
    stack_results+=("stack-skipped ${name// /_} $(grep -m 1 'SKIPPED' "$build_dir/bench/stack.log" | sed 's/.*SKIPPED: //')")
  else
    stack_results+=("stack-failed ${name// /_} exit status $status")
  fi
}

run_stacks() {
  local fixtures=$root/tests/fixture
  stack_results=()
  conditions
  # The SoftHSM2 module itself: the token of the tests, made afresh.
  local softhsm=$build_dir/bench-stack-softhsm
  "$fixtures/make-softhsm-token.sh" "$softhsm" >/dev/null
  run_stack "SoftHSM2 direct" yes "$softhsm/fixture.env" env
  run_stack "opencryptoki" no "$build_dir/bench-stack-opencryptoki/fixture.env" \
    "$fixtures/opencryptoki.sh" "$build_dir/bench-stack-opencryptoki"
  rm -f "$build_dir/bench/stack.log"

  echo
  echo "Sign calls per second through Token on each stack, next to the raw loop making the same"
  echo "module calls in the same JVM (Token / raw: per-round ratios, median and quartiles); the"
  echo "last two columns set the stack's Token rate against SoftHSM2 direct's, from JVMs run one after"
  echo "the other: their ratio, and for a stack in front of SoftHSM2 the time it adds to each module"
  echo "call, (1/rate - 1/direct) / calls."
  printf '%-22s %12s %12s %9s %17s %10s %9s %12s\n' stack "Token op/s" "raw op/s" "Token/raw" "q1 - q3" \
    "calls/sign" "vs direct" "us/call more"
  local direct=
  local line
  for line in "${stack_results[@]}"; do
    set -- $line
    [ "$1" = stack-result ] && [ "$2" = SoftHSM2_direct ] && direct=$3
  done
  for line in "${stack_results[@]}"; do
    set -- $line
    case $1 in
      stack-result)
        local versus=- added=-
        if [ -n "$direct" ]; then
          versus=$(awk -v a="$3" -v b="$direct" 'BEGIN { printf "%.3f", a / b }')
          [ "$9" = yes ] &&
            added=$(awk -v a="$3" -v b="$direct" -v n="$8" 'BEGIN { printf "%.1f", (1e6 / a - 1e6 / b) / n }')
        fi
        printf '%-22s %12s %12s %9s %17s %10s %9s %12s\n' "${2//_/ }" "$3" "$4" "$6" "$5 - $7" "$8" "$versus" \
          "$added" ;;
      *)
        local what=$1 name=$2
        shift 2
        printf '%-22s %s: %s\n' "${name//_/ }" "${what#stack-}" "$*" ;;
    esac
  done
}

# The module calls of one tool run through the provider, counted in a
# pkcs11-spy log (which holds the PIN in the clear, so it is removed at once).
count_calls() {
  local what=$1
  shift
  local spy=/usr/lib/x86_64-linux-gnu/pkcs11-spy.so
  if [ ! -e "$spy" ]; then
    echo "module calls of $what: not counted, $spy is missing (package opensc-pkcs11)"
    return
  fi
  local dir=$KELVANE_BENCH_WORK/spy
  mkdir -p "$dir"
  ln -sf "$spy" "$dir/OmbrelPKCS11.dll"
  rm -f "$dir/calls.log"
  LD_LIBRARY_PATH=$dir PKCS11SPY=$KELVANE_SOFTHSM_MODULE PKCS11SPY_OUTPUT=$dir/calls.log "$@" >/dev/null
  echo "module calls of $what:"
  grep -oE '^[0-9]+: C_[A-Za-z]+' "$dir/calls.log" | awk '{ print $2 }' | sort | uniq -c |
    awk '{ printf "  %-22s %5d\n", $2, $1 }'
  rm -f "$dir/calls.log"
}

run_provider() {
  local token=$build_dir/bench-provider-token
  echo "Making the provider's SoftHSM2 token in $token (tests/fixture/make-softhsm-provider-token.sh)"
  "$root/tests/fixture/make-softhsm-provider-token.sh" "$token" >/dev/null
  # shellcheck disable=SC1091
  . "$token/fixture.env"
  export LD_LIBRARY_PATH=$KELVANE_MODULE_DIR
  export KELVANE_JAR=$build_dir/kelvane.jar KELVANE_BENCH_JAR=$build_dir/bench/kelvane-bench.jar
  export KELVANE_BENCH_WORK=$build_dir/bench/provider-work
  rm -rf "$KELVANE_BENCH_WORK"
  mkdir -p "$KELVANE_BENCH_WORK"
  local rounds=${extra[0]:-40} runs=${extra[1]:-15}
  conditions
  # The library's initialize report goes to standard output; the figures do not need it.
  "$java" -Xms256m -Xmx256m -cp "$KELVANE_JAR:$KELVANE_BENCH_JAR" qorvex.bench.ProviderBench throughput "$rounds" \
    </dev/null | grep -v -E '^(cryptokiVersion|major:|flags:|libraryDescription:|libraryVersion|manufacturerID:)'
  "$java" -cp "$KELVANE_JAR:$KELVANE_BENCH_JAR" qorvex.bench.ProviderBench tools "$runs" </dev/null
  local keytool=${java%/java}/keytool jarsigner=${java%/java}/jarsigner
  count_calls "keytool -list (four private keys, five certificates)" \
    "$keytool" -list -keystore NONE -storetype PKCS11 -providerClass qorvex.provider.KelvaneProvider \
    -providerArg "label=$KELVANE_TEST_LABEL" -providerPath "$KELVANE_JAR" -storepass "$KELVANE_TEST_PIN"
  count_calls "jarsigner of one alias" \
    "$jarsigner" -J-cp "-J$KELVANE_JAR" -keystore NONE -storetype PKCS11 -providerClass qorvex.provider.KelvaneProvider \
    -providerArg "label=$KELVANE_TEST_LABEL" -storepass "$KELVANE_TEST_PIN" \
    -signedjar "$KELVANE_BENCH_WORK/spy-signed.jar" "$KELVANE_BENCH_WORK/app.jar" "kelvane provider alice"
  echo "private keys in index order (CKA_ID): $KELVANE_PRIVATE_KEY_IDS; alice is 01"
}

mkdir -p "$build_dir/bench"
if [ "$mode" = java ] || [ "$mode" = all ]; then
  run_java 2>&1 | tee "$build_dir/bench/java-results.txt"
fi
if [ "$mode" = cpp ] || [ "$mode" = all ]; then
  run_cpp 2>&1 | tee "$build_dir/bench/cpp-results.txt"
fi
if [ "$mode" = stacks ] || [ "$mode" = all ]; then
  run_stacks 2>&1 | tee "$build_dir/bench/stacks-results.txt"
fi
if [ "$mode" = provider ] || [ "$mode" = all ]; then
  run_provider 2>&1 | tee "$build_dir/bench/provider-results.txt"
fi
