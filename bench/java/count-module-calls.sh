# count_calls WHAT MODULE COMMAND...: runs COMMAND with OpenSC's pkcs11-spy in
# front of MODULE as DIR/module/OmbrelPKCS11.dll (DIR = $KELVANE_BENCH_WORK/spy,
# first on LD_LIBRARY_PATH) and prints how many times it called each module
# function. Sourced by scripts/bench.sh and bench/java/run-card-bench.sh, not run.
# The trace holds the PIN in the clear: tests/fixture/pkcs11-spy.sh makes it
# owner-only and deletes it on every outcome; only the call names leave it.
count_calls() {
  local what=$1 module=$2
  shift 2
  local names=$KELVANE_BENCH_WORK/spy-calls.txt
  rm -f "$names"
  local status=0
  "$count_calls_root/tests/fixture/pkcs11-spy.sh" "$KELVANE_BENCH_WORK/spy" "$module" \
    sh -c 'LD_LIBRARY_PATH=$1/module names=$2; export LD_LIBRARY_PATH; shift 2
      "$@" >/dev/null && grep -oE "^[0-9]+: C_[A-Za-z]+" "$PKCS11SPY_OUTPUT" >"$names"' \
    sh "$KELVANE_BENCH_WORK/spy" "$names" "$@" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "module calls of $what: not counted, the run through pkcs11-spy ended with status $status"
    return
  fi
  echo "module calls of $what:"
  awk '{ print $2 }' "$names" | sort | uniq -c | awk '{ printf "  %-22s %5d\n", $2, $1 }'
  rm -f "$names"
}
count_calls_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
