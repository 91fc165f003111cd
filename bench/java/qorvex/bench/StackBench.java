package qorvex.bench;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import qorvex.Token;

/**
 * Sign calls per second through Token on one module stack (whatever module is behind the fixed
 * name: SoftHSM2 itself, the p11-kit proxy, p11-kit's RPC client, opencryptoki), next to the native
 * loop making the same module calls in the same process on the same session and key. The two cases
 * run in alternating time slices, each round starting with the other one, after warm-up rounds.
 * Nothing is asserted: it prints figures, and a last line "stack-result ..." that scripts/bench.sh
 * collects into its table of stacks.
 *
 * <p>Environment: KELVANE_FLOW_LABEL (the token, found by its label among getTokens' slots),
 * KELVANE_FLOW_PIN, KELVANE_BENCH_STACK (the stack's name in the report), LD_LIBRARY_PATH naming
 * the directory that holds OmbrelPKCS11.dll.
 *
 * <p>Arguments: [--rounds N] [--warmup N] [--slice-ms N].
 */
public final class StackBench {
  private StackBench() {}

  public static void main(String[] args) throws Exception {
    int rounds = 20;
    int warmupRounds = 3;
    long sliceMillis = 100;
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "--rounds": rounds = Integer.parseInt(args[++i]); break;
        case "--warmup": warmupRounds = Integer.parseInt(args[++i]); break;
        case "--slice-ms": sliceMillis = Long.parseLong(args[++i]); break;
        default: throw new IllegalArgumentException("unknown argument " + args[i]);
      }
    }
    final String stack = TokenBench.require("KELVANE_BENCH_STACK");
    final String label = TokenBench.require("KELVANE_FLOW_LABEL");
    final byte[] pin = TokenBench.require("KELVANE_FLOW_PIN").getBytes(StandardCharsets.UTF_8);
    final String loadAtStart = TokenBench.loadAverage();

    if (Token.initialize() != 0) throw new IllegalStateException("Token.initialize failed");
    final int slot = slotLabelled(label);
    final long login = Token.login(0, slot, pin);
    if (login < 0) throw new IllegalStateException("Token.login failed on slot " + Integer.toUnsignedString(slot));
    final int session = (int) login;
    try {
      // A module that hands each C_GetFunctionList caller an instance of its own (the p11-kit proxy
      // and RPC client) answers the loop's C_Initialize with CKR_OK and knows nothing of kelvane's
      // session there; the loop then signs in a session of its own, on the same slot and stack.
      if (RawModuleLoop.bind() != 0) throw new IllegalStateException("the raw loop cannot bind the module");
      final long again = RawModuleLoop.initializeAgain();
      final boolean ownInstance = again == 0;
      if (!ownInstance && again != 0x191) {
        throw new IllegalStateException("the raw loop's C_Initialize answered 0x" + Long.toHexString(again));
      }
      final long rawSession = ownInstance ? RawModuleLoop.openLoggedIn(slot, pin) : Integer.toUnsignedLong(session);
      try {
        // The key search finds every RSA private key; with k of them (below 20) one sign makes
        // C_FindObjectsInit, k + 1 C_FindObjects (the last finds nothing), C_FindObjectsFinal,
        // C_SignInit and C_Sign.
        int keys = 0;
        while (keys < 20 && RawModuleLoop.findPrivateKey(rawSession, keys) != -1) keys++;
        if (keys == 0) throw new IllegalStateException("the token shows no RSA private key");
        final int moduleCalls = keys < 20 ? keys + 5 : keys + 4;

        final byte[] digestInfo = TokenBench.sha256DigestInfo("stack benchmark".getBytes(StandardCharsets.UTF_8));
        final byte[] expected = Token.sign(0, session, digestInfo, 0);
        if (expected == null) throw new IllegalStateException("Token.sign failed");
        final byte[] output = new byte[1000];
        TokenBench.check("raw sign with search", RawModuleLoop.signSearching(rawSession, digestInfo, 0, 1, output),
            output, expected);

        final TokenBench.Case tokenSign = new TokenBench.Case("Token.sign", 4, n -> {
          for (int i = 0; i < n; i++) {
            byte[] signature = Token.sign(0, session, digestInfo, 0);
            if (signature == null || signature.length != expected.length) {
              throw new IllegalStateException("Token.sign failed");
            }
          }
        });
        final TokenBench.Case rawSign = new TokenBench.Case("raw loop: search, C_SignInit, C_Sign", 4,
            n -> RawModuleLoop.signSearching(rawSession, digestInfo, 0, n, null));
        final List<TokenBench.Case> cases = List.of(tokenSign, rawSign);
        TokenBench.runRounds(cases, warmupRounds, rounds, sliceMillis * 1_000_000L);
        final String loadAtEnd = TokenBench.loadAverage();

        final double[] ratios = new double[rounds];
        for (int r = 0; r < rounds; r++) ratios[r] = tokenSign.rate(r) / rawSign.rate(r);
        final double[] tokenRates = tokenSign.measuredRates();
        final double[] rawRates = rawSign.measuredRates();

        System.out.printf(Locale.ROOT, "%nkelvane sign throughput on %s: slot %s, key index 0 of %d RSA private keys%n",
            stack, Integer.toUnsignedString(slot), keys);
        System.out.printf(Locale.ROOT, "%d rounds of %d ms per case after %d warm-up rounds; load average %s at the "
            + "start, %s at the end%n", rounds, sliceMillis, warmupRounds, loadAtStart, loadAtEnd);
        System.out.printf(Locale.ROOT, "module calls per sign: %d; the raw loop's C_Initialize answered 0x%x: %s%n",
            moduleCalls, again, ownInstance ? "an instance of its own, with a session of its own"
                : "the instance kelvane started, in kelvane's session");
        System.out.printf(Locale.ROOT, "%-40s %12s %23s %12s%n", "case", "median op/s", "min - max op/s",
            "median us/op");
        for (TokenBench.Case c : cases) {
          double[] r = c.measuredRates();
          System.out.printf(Locale.ROOT, "%-40s %12.1f %23s %12.1f%n", c.name, TokenBench.median(r),
              String.format(Locale.ROOT, "%.1f - %.1f", TokenBench.min(r), TokenBench.max(r)),
              1e6 / TokenBench.median(r));
        }
        System.out.printf(Locale.ROOT, "Token over the raw loop, per round: q1 %.4f, median %.4f, q3 %.4f%n",
            TokenBench.quartile(ratios, 1), TokenBench.quartile(ratios, 2), TokenBench.quartile(ratios, 3));
        System.out.printf(Locale.ROOT, "stack-result %s %.1f %.1f %.4f %.4f %.4f %d%n", stack.replace(' ', '_'),
            TokenBench.median(tokenRates), TokenBench.median(rawRates), TokenBench.quartile(ratios, 1),
            TokenBench.quartile(ratios, 2), TokenBench.quartile(ratios, 3), moduleCalls);
      } finally {
        if (ownInstance) RawModuleLoop.closeSession(rawSession);
      }
    } finally {
      Token.logout(0, session);
    }
  }

  static int slotLabelled(String label) {
    int[] slots = Token.getTokens();
    for (int candidate : slots) {
      Token token = new Token();
      if (token.getTokenInfo(0, candidate) == 0 && token.label.strip().equals(label)) return candidate;
    }
    throw new IllegalStateException("no slot of " + Arrays.toString(slots) + " holds token " + label);
  }
}
