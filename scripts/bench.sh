#!/usr/bin/env bash
# Builds the benchmarks (Release, KELVANE_BUILD_BENCH=ON) and runs them.
#
#   scripts/bench.sh [java|cpp|stacks|provider|load|card|all] [-- ARGS...]      default: all
#
# java  makes a fresh SoftHSM2 token with tests/fixture/make-softhsm-token.sh in
#       BUILD_DIR/bench-token, adds a second, empty token to the same store for
#       login + logout, and runs qorvex.bench.TokenBench in one JVM. ARGS go to it:
#       --rounds N (100), --warmup N (5), --slice-ms N (50), --per-round.
# provider makes the JCA provider's token with
#       tests/fixture/make-softhsm-provider-token.sh in BUILD_DIR/bench-provider-token
#       and runs qorvex.bench.ProviderBench: the provider's SHA256withRSA against
#       Token.sign and SunPKCS11 in one JVM; then, on that token and on the --small
#       one (three key pairs, two certificates), keytool -list, jarsigner and a fresh
#       JVM's first verified signature through the provider with its pairing memo
#       warm, with no memo (cold), and through SunPKCS11, by turns; then counts the
#       module calls (C_Sign among them) of each command, cold and warm, through
#       pkcs11-spy. ARGS: [ROUNDS [RUNS]], throughput rounds (40) and runs per
#       command (15). The memo goes to BUILD_DIR/bench/provider-work/cache.
# cpp   runs bench/cpp/library_cost_benchmark against the fake module. ARGS go to
#       Google Benchmark; without any it runs 9 interleaved repetitions and
#       prints their median and spread.
# stacks runs qorvex.bench.StackBench on each module stack (SoftHSM2 direct, the
#       p11-kit proxy, a remote token over p11-kit's RPC, opencryptoki), each
#       run in its own JVM behind its own fixture (tests/fixture/): Token.sign
#       next to the raw loop making the same module calls. All stacks run once
#       per pass, --passes N (3) of them; the other ARGS go to StackBench:
#       --rounds N (20), --warmup N (3), --slice-ms N (100). A stack whose
#       fixture cannot be made is reported as skipped, with the reason.
# load  runs P client JVMs at once (P = 1, 2, 4, 8), each with 4 threads signing
#       through the provider and decrypting through Token by turns, every result
#       checked (qorvex.test.LoadRun, from the tests' jar), on a remote token
#       (tests/fixture/p11kit-remote.sh) and on SoftHSM2 directly, the two by turns
#       in each pass; then counts the module calls of a signature through
#       pkcs11-spy on both. ARGS: [PASSES [WARMUP_MS [MEASURE_MS]]], 3, 1000, 3000.
# card  starts the virtual smart card of tests/fixture/virtual-card.sh (OpenSC
#       behind the fixed name) in BUILD_DIR/bench-card and runs qorvex.bench.CardBench
#       inside its namespaces: Token.sign and Token.decrypt next to the raw loop's
#       same module calls and to SunPKCS11 on the same card, in interleaved rounds;
#       then keytool -list through the provider and through SunPKCS11 by turns, and
#       the module calls of each counted through pkcs11-spy (C_Sign: card
#       signatures). ARGS: --rounds N (8), --slice-ms N (500), --runs N (5).
#
# BUILD_DIR is $KELVANE_BUILD_DIR, else build-bench in the repository. The output
# is also written to BUILD_DIR/bench/java-results.txt, cpp-results.txt,
# stacks-results.txt, provider-results.txt, load-results.txt and card-results.txt.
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
  java | cpp | stacks | provider | load | card | all) ;;
  *) echo "usage: scripts/bench.sh [java|cpp|stacks|provider|load|card|all] [-- ARGS...]" >&2; exit 2 ;;
esac
extra=()
if [ $# -gt 0 ]; then
  [ "$1" = -- ] || { echo "usage: scripts/bench.sh [java|cpp|stacks|provider|load|card|all] [-- ARGS...]" >&2; exit 2; }
  shift
  extra=("$@")
  if [ "$mode" = all ] && [ ${#extra[@]} -gt 0 ]; then
    echo "scripts/bench.sh: ARGS need one benchmark (java, cpp, stacks, provider, load or card), not all" >&2
    exit 2
  fi
fi

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DKELVANE_BUILD_BENCH=ON >/dev/null
targets=()
[ "$mode" != cpp ] && targets+=(kelvane kelvane_jar kelvane_bench kelvane_rawloop)
[ "$mode" = cpp ] || [ "$mode" = all ] && targets+=(library_cost_benchmark)
[ "$mode" = load ] || [ "$mode" = all ] && targets+=(kelvane_java_tests)
cmake --build "$build_dir" --parallel "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" >/dev/null
build_dir=$(cd "$build_dir" && pwd)

# count_calls WHAT MODULE COMMAND...: the module calls of one run, through pkcs11-spy.
. "$root/bench/java/count-module-calls.sh"

# The awk function median(list): the median of a blank-separated list of numbers.
awk_median='
    function median(list,    n, v, i, j, t) {
      n = split(list, v, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }'

conditions() {
  echo "machine: $(nproc) processors ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), $(uname -srm);" \
    "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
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

# One run of StackBench on one stack, in pass $2: its key ($1), its name, whether
# its calls end in SoftHSM2 (yes or no), the fixture.env its fixture writes, then
# the fixture command that runs the JVM inside. Adds a line to stack_results.
run_stack() {
  local key=$1 pass=$2 name=$3 over_softhsm=$4 env_file=$5
  shift 5
  local status=0
  echo
  echo "=== $name, pass $pass"
  "$@" "$root/bench/java/run-stack-bench.sh" "$build_dir" "$env_file" "$name" \
    ${stack_args[@]+"${stack_args[@]}"} >"$build_dir/bench/stack.log" 2>&1 || status=$?
  # The module report and the figures; the report is the same every time.
  if [ "$pass" -eq 1 ]; then cat "$build_dir/bench/stack.log"; else grep -v -e '^major:' -e '^minor:' \
    -e '^flags:' -e '^library' -e '^manufacturerID:' -e '^cryptokiVersion' "$build_dir/bench/stack.log" || true; fi
  local result
  result=$(grep '^stack-result ' "$build_dir/bench/stack.log" | tail -n 1 || true)
  if [ -n "$result" ]; then
    # stack-result KEY TOKEN RAW Q1 MEDIAN Q3 CALLS OVER_SOFTHSM PASS
    set -- $result
    stack_results+=("stack-result $key $3 $4 $5 $6 $7 $8 $over_softhsm $pass")
  elif [ "$status" -eq 77 ]; then
    stack_results+=("stack-skipped $key $(sed -n 's/.*SKIPPED: //p' "$build_dir/bench/stack.log" | head -n 1)")
  else
    stack_results+=("stack-failed $key exit status $status")
  fi
}

# The stacks, each run once per pass, in an order that turns by one each pass,
# so that drift of the machine's load falls on all of them alike.
run_stacks() {
  local fixtures=$root/tests/fixture
  local passes=3
  stack_args=()
  local i
  for ((i = 0; i < ${#extra[@]}; i++)); do
    if [ "${extra[i]}" = --passes ]; then
      passes=${extra[i + 1]:?--passes needs a number}
      i=$((i + 1))
    else
      stack_args+=("${extra[i]}")
    fi
  done
  stack_results=()
  conditions
  echo "Making the stacks' tokens in $build_dir/bench-stack-* (test PINs, see tests/fixture/)"
  local softhsm=$build_dir/bench-stack-softhsm
  "$fixtures/make-softhsm-token.sh" "$softhsm" >/dev/null
  # The p11-kit proxy and the remote token each over a SoftHSM2 token of their
  # own; opencryptoki's fixture makes its token each time it runs.
  local keys=(direct) stack
  for stack in proxy remote; do
    local status=0
    "$fixtures/p11kit-$stack.sh" make "$build_dir/bench-stack-$stack" >"$build_dir/bench/stack.log" 2>&1 || status=$?
    if [ $status -eq 0 ]; then
      keys+=("$stack")
    elif [ $status -eq 77 ]; then
      stack_results+=("stack-skipped $stack $(sed -n 's/.*SKIPPED: //p' "$build_dir/bench/stack.log" | head -n 1)")
    else
      cat "$build_dir/bench/stack.log"
      stack_results+=("stack-failed $stack its fixture failed with status $status")
    fi
  done
  keys+=(opencryptoki)

  local pass k
  for ((pass = 1; pass <= passes; pass++)); do
    for ((k = 0; k < ${#keys[@]}; k++)); do
      stack=${keys[(k + pass - 1) % ${#keys[@]}]}
      case $stack in
        direct) run_stack direct "$pass" "$(stack_name direct)" yes "$softhsm/fixture.env" env ;;
        proxy | remote)
          run_stack "$stack" "$pass" "$(stack_name "$stack")" yes "$build_dir/bench-stack-$stack/fixture.env" \
            "$fixtures/p11kit-$stack.sh" run "$build_dir/bench-stack-$stack" ;;
        opencryptoki)
          run_stack opencryptoki "$pass" "$(stack_name opencryptoki)" no "$build_dir/bench-stack-opencryptoki/fixture.env" \
            "$fixtures/opencryptoki.sh" "$build_dir/bench-stack-opencryptoki" ;;
      esac
    done
  done
  rm -f "$build_dir/bench/stack.log"

  echo
  echo "Sign calls per second through Token on each stack, next to the native loop making the same"
  echo "module calls on the same stack in the same JVM; $passes passes, the medians over the passes."
  echo "Token/raw: each pass's median of its per-round ratios, median and range over the passes."
  echo "vs direct: the stack's Token rate over SoftHSM2 direct's in the same pass; for a stack in front"
  echo "of SoftHSM2 also the time it adds to each module call, (1/rate - 1/direct) / calls."
  local labels="" key
  for key in direct proxy remote opencryptoki; do labels+="$key=$(stack_name "$key");"; done
  printf '%s\n' "${stack_results[@]}" | awk -v order="${keys[*]}" -v labels="$labels" "$awk_median"'
    function low(list,    n, v, i, m) { n = split(list, v, " "); m = v[1]; for (i = 2; i <= n; i++) if (v[i] + 0 < m + 0) m = v[i]; return m }
    function high(list,    n, v, i, m) { n = split(list, v, " "); m = v[1]; for (i = 2; i <= n; i++) if (v[i] + 0 > m + 0) m = v[i]; return m }
    $1 == "stack-result" {
      key = $2; token[key] = token[key] " " $3; raw[key] = raw[key] " " $4; ratio[key] = ratio[key] " " $6
      calls[key] = $8; over[key] = $9; rate[key, $10] = $3; passes[key] = passes[key] " " $10
    }
    $1 != "stack-result" { key = $2; $1 = substr($1, 7) ":"; $2 = ""; note[key] = $0 }
    END {
      n = split(labels, pairs, ";")
      for (i = 1; i <= n; i++) if (split(pairs[i], pair, "=") == 2) names[pair[1]] = pair[2]
      printf "%-16s %11s %11s %9s %15s %6s %9s %12s\n", "stack", "Token op/s", "raw op/s", "Token/raw",
        "range", "calls", "vs direct", "us/call more"
      n = split(order " proxy remote", keys, " ")
      for (i = 1; i <= n; i++) {
        key = keys[i]
        if (seen[key]++) continue
        if (!(key in token)) { if (key in note) printf "%-16s %s\n", names[key], note[key]; continue }
        versus = ""; added = ""
        m = split(passes[key], p, " ")
        for (j = 1; j <= m; j++) {
          if (!((("direct"), p[j]) in rate)) continue
          d = rate["direct", p[j]]; t = rate[key, p[j]]
          versus = versus " " t / d
          added = added " " (1e6 / t - 1e6 / d) / calls[key]
        }
        printf "%-16s %11.1f %11.1f %9.4f %15s %6d %9s %12s\n", names[key], median(token[key]), median(raw[key]),
          median(ratio[key]), sprintf("%.4f - %.4f", low(ratio[key]), high(ratio[key])), calls[key],
          versus == "" ? "-" : sprintf("%.3f", median(versus)),
          added == "" || over[key] != "yes" || key == "direct" ? "-" : sprintf("%.1f", median(added))
      }
    }'
}

# The name a stack's results are shown under.
stack_name() {
  case $1 in
    direct) echo "SoftHSM2 direct" ;;
    proxy) echo "p11-kit proxy" ;;
    remote) echo "remote token" ;;
    opencryptoki) echo "opencryptoki" ;;
  esac
}

# memo_calls WHAT cold|warm COMMAND...: the module calls of one run through the
# provider on the SoftHSM2 token (count_calls); cold deletes the pairing memo
# first, warm runs on the memo the run before left.
memo_calls() {
  local what=$1 memo=$2
  shift 2
  [ "$memo" = cold ] && rm -f "$XDG_CACHE_HOME/kelvane/pairing-memo"
  count_calls "$what, memo $memo" "$KELVANE_SOFTHSM_MODULE" "$@"
}

# The tools, timed and their calls counted, on one provider token made by
# make-softhsm-provider-token.sh with the given options in BUILD_DIR/NAME.
provider_token() {
  local name=$1
  shift
  local token=$build_dir/$name
  echo
  echo "Making a provider SoftHSM2 token in $token (tests/fixture/make-softhsm-provider-token.sh $*)"
  "$root/tests/fixture/make-softhsm-provider-token.sh" "$@" "$token" >/dev/null
  # shellcheck disable=SC1091
  . "$token/fixture.env"
  export LD_LIBRARY_PATH=$KELVANE_MODULE_DIR
  "$java" -cp "$KELVANE_JAR:$KELVANE_BENCH_JAR" qorvex.bench.ProviderBench tools "$runs" </dev/null
  local keytool=${java%/java}/keytool jarsigner=${java%/java}/jarsigner memo
  for memo in cold warm; do
    memo_calls "keytool -list" "$memo" \
      "$keytool" -list -keystore NONE -storetype PKCS11 -providerClass qorvex.provider.KelvaneProvider \
      -providerArg "label=$KELVANE_TEST_LABEL" -providerPath "$KELVANE_JAR" -storepass "$KELVANE_TEST_PIN"
  done
  for memo in cold warm; do
    memo_calls "jarsigner of one alias" "$memo" \
      "$jarsigner" -J-cp "-J$KELVANE_JAR" -keystore NONE -storetype PKCS11 -providerClass qorvex.provider.KelvaneProvider \
      -providerArg "label=$KELVANE_TEST_LABEL" -storepass "$KELVANE_TEST_PIN" \
      -signedjar "$KELVANE_BENCH_WORK/spy-signed.jar" "$KELVANE_BENCH_WORK/app.jar" "kelvane provider alice"
  done
  for memo in cold warm; do
    memo_calls "the first verified signature of a fresh JVM" "$memo" \
      "$java" -cp "$KELVANE_JAR:$KELVANE_BENCH_JAR" qorvex.bench.ColdStart kelvane "label=$KELVANE_TEST_LABEL" \
      "$KELVANE_TEST_PIN" "kelvane provider alice"
  done
  echo "private keys in index order (CKA_ID): $KELVANE_PRIVATE_KEY_IDS; alice is 01"
}

run_provider() {
  export KELVANE_JAR=$build_dir/kelvane.jar KELVANE_BENCH_JAR=$build_dir/bench/kelvane-bench.jar
  export KELVANE_BENCH_WORK=$build_dir/bench/provider-work
  rm -rf "$KELVANE_BENCH_WORK"
  mkdir -p "$KELVANE_BENCH_WORK/cache"
  # The pairing memo goes here, not into the user's own cache.
  export XDG_CACHE_HOME=$KELVANE_BENCH_WORK/cache
  local rounds=${extra[0]:-40}
  runs=${extra[1]:-15}
  conditions
  local token=$build_dir/bench-provider-token
  echo "Making the provider's SoftHSM2 token in $token (tests/fixture/make-softhsm-provider-token.sh)"
  "$root/tests/fixture/make-softhsm-provider-token.sh" "$token" >/dev/null
  (
    # shellcheck disable=SC1091
    . "$token/fixture.env"
    export LD_LIBRARY_PATH=$KELVANE_MODULE_DIR
    # The library's initialize report goes to standard output; the figures do not need it.
    "$java" -Xms256m -Xmx256m -cp "$KELVANE_JAR:$KELVANE_BENCH_JAR" qorvex.bench.ProviderBench throughput "$rounds" \
      </dev/null | grep -v -E '^(cryptokiVersion|major:|flags:|libraryDescription:|libraryVersion|manufacturerID:)'
  )
  # Four private keys and five certificates, then three key pairs of which two have a certificate.
  provider_token bench-provider-token
  provider_token bench-provider-small-token --small
}

# A command run with a stack's fixture.env read and LD_LIBRARY_PATH naming its
# module: "${with_stack[@]}" ENV_FILE COMMAND...
with_stack=(sh -c '. "$1"; LD_LIBRARY_PATH=$KELVANE_FLOW_MODULE_DIR; export LD_LIBRARY_PATH; shift; exec "$@"' sh)

# Module calls per signature on one stack: a client that signs N times on one
# thread against one that only loads, both through pkcs11-spy in front of the
# stack's module, the difference over N. The trace holds the PIN: pkcs11-spy.sh
# deletes it; only the call count leaves it.
load_calls() {
  local name=$1 env_file=$2 module=$3 n=50
  shift 3
  local counts=()
  local ops
  for ops in 0 $n; do
    local out=$KELVANE_BENCH_WORK/calls.txt
    rm -f "$out"
    "$@" "$root/tests/fixture/pkcs11-spy.sh" "$KELVANE_BENCH_WORK/spy" "$module" \
      sh -c '. "$1"; LD_LIBRARY_PATH=$2/module; export LD_LIBRARY_PATH; out=$3; shift 3
        "$@" && grep -cE "^[0-9]+: C_" "$PKCS11SPY_OUTPUT" >"$out"' \
      sh "$env_file" "$KELVANE_BENCH_WORK/spy" "$out" \
      "$java" "-Djava.library.path=$build_dir" -cp "$build_dir/kelvane.jar:$build_dir/tests/java/kelvane-tests.jar" \
      qorvex.test.LoadClient --turns "$KELVANE_BENCH_WORK/turns" --status "$KELVANE_BENCH_WORK/status" \
      --threads 1 --work sign --ops "$ops" </dev/null >/dev/null 2>"$KELVANE_BENCH_WORK/calls.err" ||
      { echo "module calls on $name: not counted:"; cat "$KELVANE_BENCH_WORK/calls.err"; return; }
    counts+=("$(cat "$out")")
  done
  echo "module calls on $name: ${counts[0]} for the start and the load, ${counts[1]} with $n signatures more:" \
    "$(awk -v a="${counts[0]}" -v b="${counts[1]}" -v n=$n 'BEGIN { printf "%.2f", (b - a) / n }') per signature"
}

run_load() {
  local passes=${extra[0]:-3} warmup=${extra[1]:-1000} measure=${extra[2]:-3000}
  local fixtures=$root/tests/fixture remote=$build_dir/bench-load-remote direct=$build_dir/bench-load-direct
  export KELVANE_BENCH_WORK=$build_dir/bench/load-work
  rm -rf "$KELVANE_BENCH_WORK"
  mkdir -p "$KELVANE_BENCH_WORK"
  # The provider's pairing memo goes here, not into the user's own cache.
  export XDG_CACHE_HOME=$KELVANE_BENCH_WORK/cache
  conditions
  echo "Making the tokens in $remote and $direct (test PINs, see tests/fixture/)"
  "$fixtures/p11kit-remote.sh" make "$remote" >/dev/null
  "$fixtures/make-softhsm-token.sh" "$direct" >/dev/null
  local results=$KELVANE_BENCH_WORK/rates.txt pass stack
  : >"$results"
  for ((pass = 1; pass <= passes; pass++)); do
    for stack in remote direct; do
      # Which stack goes first turns each pass.
      [ $((pass % 2)) -eq 0 ] && stack=$([ "$stack" = remote ] && echo direct || echo remote)
      local wrapper=(env) status=0 lines
      [ "$stack" = remote ] && wrapper=("$fixtures/p11kit-remote.sh" run "$remote")
      lines=$("${wrapper[@]}" "${with_stack[@]}" "$build_dir/bench-load-$stack/fixture.env" "$java" \
        "-Djava.library.path=$build_dir" -cp "$build_dir/kelvane.jar:$build_dir/tests/java/kelvane-tests.jar" \
        qorvex.test.LoadRun "$KELVANE_BENCH_WORK/$stack" "$warmup" "$measure" 1 2 4 8 </dev/null) || status=$?
      [ "$status" -eq 0 ] || { echo "the $stack run failed with status $status"; printf '%s\n' "$lines"; exit 1; }
      printf '%s\n' "$lines" | grep '^load-rate ' | sed "s/^/$stack $pass /" | tee -a "$results"
    done
  done
  echo
  echo "Signatures per second of P client JVMs at once, 4 threads each signing and decrypting by turns"
  echo "(as many decryptions besides), summed over the clients' measured windows of $measure ms after"
  echo "$warmup ms; medians over $passes passes, the ratios medians of each pass's ratios."
  awk "$awk_median"'
    { rate[$1, $2, $4] = $5; ps[$4] = 1; passes[$2] = 1 }
    END {
      printf "%3s %14s %12s %14s %12s %15s\n", "P", "remote sig/s", "vs P = 1", "direct sig/s", "vs P = 1", "remote / direct"
      for (p = 1; p <= 8; p *= 2) {
        if (!(p in ps)) continue
        r = d = rr = dr = rd = ""
        for (pass in passes) {
          r = r " " rate["remote", pass, p]; d = d " " rate["direct", pass, p]
          rr = rr " " rate["remote", pass, p] / rate["remote", pass, 1]
          dr = dr " " rate["direct", pass, p] / rate["direct", pass, 1]
          rd = rd " " rate["remote", pass, p] / rate["direct", pass, p]
        }
        printf "%3d %14.1f %12.3f %14.1f %12.3f %15.3f\n", p, median(r), median(rr), median(d), median(dr), median(rd)
      }
    }' "$results"
  echo
  load_calls "the remote token (pkcs11-spy in front of p11-kit-client.so)" "$remote/fixture.env" \
    "$remote/module/OmbrelPKCS11.dll" "$fixtures/p11kit-remote.sh" run "$remote"
  load_calls "SoftHSM2 directly" "$direct/fixture.env" "$direct/module/OmbrelPKCS11.dll" env
}

# The virtual card, when its bridge can be built (libcacard-dev).
run_card() {
  conditions
  if ! cmake --build "$build_dir" --target card_bridge >"$build_dir/bench/card.log" 2>&1; then
    echo "card: skipped, the card bridge did not build (libcacard-dev missing?): $(tail -n 3 "$build_dir/bench/card.log")"
    return
  fi
  echo "Starting the virtual card in $build_dir/bench-card (test PIN, see tests/fixture/virtual-card.sh)"
  local status=0
  "$root/tests/fixture/virtual-card.sh" run "$build_dir/tests/fixture/card_bridge" "$build_dir/bench-card" \
    "$root/bench/java/run-card-bench.sh" "$build_dir" "$build_dir/bench-card/fixture.env" \
    ${extra[@]+"${extra[@]}"} || status=$?
  if [ "$status" -eq 77 ]; then
    echo "card: skipped, the virtual card cannot run here (the reason is above)"
  elif [ "$status" -ne 0 ]; then
    echo "card: failed with status $status"
    return "$status"
  fi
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
if [ "$mode" = load ] || [ "$mode" = all ]; then
  run_load 2>&1 | tee "$build_dir/bench/load-results.txt"
fi
if [ "$mode" = card ] || [ "$mode" = all ]; then
  run_card 2>&1 | tee "$build_dir/bench/card-results.txt"
fi
