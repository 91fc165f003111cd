package qorvex.bench;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.PublicKey;
import java.security.Security;
import java.security.Signature;
import java.security.cert.Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import javax.crypto.Cipher;
import qorvex.Token;
import qorvex.provider.DigestInfo;

/**
 * Token against SoftHSM2 in one JVM: Token.sign and Token.decrypt next to a native loop making the
 * same module calls (with the key search, and with a key handle found once) and next to the JDK's
 * SunPKCS11 provider on the same module, slot and key; and getCert, getTokens, getTokenInfo and
 * login + logout, each next to a native loop making its module calls (getTokens and getTokenInfo
 * also next to their JNI calls alone, which the method cannot leave out). The cases run in
 * interleaved rounds (A B C ... B C ... A ...), each round starting one case further on, after
 * warm-up rounds,
 * each for a fixed slice of time; the report gives the median and range of each case's rate and the
 * per-round ratios that the targets speak of. Nothing is asserted: it prints figures.
 *
 * <p>The process holds one instance of the module. kelvane initialises it first; SunPKCS11's own
 * C_Initialize then answers CKR_CRYPTOKI_ALREADY_INITIALIZED, which SunPKCS11 accepts, and it skips
 * its login because kelvane's login already logged the user in (login is per token, not per
 * session). The other way round kelvane's initialize and login would both fail.
 *
 * <p>Environment: the fixture.env of tests/fixture/make-softhsm-token.sh (SOFTHSM2_CONF,
 * KELVANE_TEST_SLOT, KELVANE_TEST_PIN, KELVANE_MODULE_DIR, KELVANE_CERT0), LD_LIBRARY_PATH naming
 * KELVANE_MODULE_DIR, and KELVANE_BENCH_LOGIN_SLOT: a second token of the same store with the same
 * PIN, which login + logout uses, since a logout ends the login of every session on its token.
 *
 * <p>Arguments: [--rounds N] [--warmup N] [--slice-ms N] [--per-round] (the figures of every round,
 * not only their quartiles).
 */
public final class TokenBench {
  private TokenBench() {}

  /** Runs n operations; throws if one of them fails. */
  interface Operations {
    void run(int n) throws Exception;
  }

  /** One measured case. */
  static final class Case {
    final String name;
    final int batch;
    final Operations operations;
    final List<Double> rates = new ArrayList<>();

    Case(String name, int batch, Operations operations) {
      this.name = name;
      this.batch = batch;
      this.operations = operations;
    }

    double rate(int round) {
      return rates.get(round);
    }

    double microsPerOp(int round) {
      return 1e6 / rates.get(round);
    }

    /** The rates of the measured rounds, in their order. */
    double[] measuredRates() {
      return rates.stream().mapToDouble(Double::doubleValue).toArray();
    }
  }

  static int rounds = 100;
  static int warmupRounds = 5;
  static long sliceMillis = 50;
  static boolean perRound = false;
  static final String[] quartileNames = {"q1", "med", "q3"};

  public static void main(String[] args) throws Exception {
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "--rounds" -> rounds = Integer.parseInt(args[++i]);
        case "--warmup" -> warmupRounds = Integer.parseInt(args[++i]);
        case "--slice-ms" -> sliceMillis = Long.parseLong(args[++i]);
        case "--per-round" -> perRound = true;
        default -> throw new IllegalArgumentException(
            "usage: TokenBench [--rounds N] [--warmup N] [--slice-ms N] [--per-round]");
      }
    }
    final int slot = Integer.parseUnsignedInt(require("KELVANE_TEST_SLOT"));
    final byte[] pin = require("KELVANE_TEST_PIN").getBytes(StandardCharsets.UTF_8);
    final String moduleDir = require("KELVANE_MODULE_DIR");
    final String loginSlotText = System.getenv("KELVANE_BENCH_LOGIN_SLOT");
    final String loadAtStart = loadAverage();

    // kelvane first: it must be the one whose C_Initialize succeeds.
    if (Token.initialize() != 0) throw new IllegalStateException("Token.initialize failed");
    RawModuleLoop.bind();
    final long again = RawModuleLoop.initializeAgain();
    final long login = Token.login(0, slot, pin);
    if (login < 0) throw new IllegalStateException("Token.login failed on slot " + Integer.toUnsignedString(slot));
    final int session = (int) login;
    // SoftHSM2's handles fit 32 bits: kelvane's handle is the module's.
    final long rawSession = Integer.toUnsignedLong(session);

    final Provider sun = Security.getProvider("SunPKCS11")
        .configure("--name=kelvane-bench\nlibrary=" + moduleDir + "/OmbrelPKCS11.dll\nslot="
            + Integer.toUnsignedString(slot) + "\n");
    final KeyStore keyStore = KeyStore.getInstance("PKCS11", sun);
    keyStore.load(null, new String(pin, StandardCharsets.UTF_8).toCharArray());
    String alias = null;
    for (String candidate : Collections.list(keyStore.aliases())) {
      if (keyStore.isKeyEntry(candidate) && keyStore.getCertificate(candidate) != null) {
        alias = candidate;
        break;
      }
    }
    if (alias == null) throw new IllegalStateException("SunPKCS11 lists no key with a certificate");
    final PrivateKey sunKey = (PrivateKey) keyStore.getKey(alias, null);
    final Certificate certificate = keyStore.getCertificate(alias);
    final PublicKey publicKey = certificate.getPublicKey();
    final String cert0 = System.getenv("KELVANE_CERT0");
    if (cert0 != null && !Arrays.equals(Files.readAllBytes(Path.of(cert0)), certificate.getEncoded())) {
      throw new IllegalStateException("SunPKCS11's key " + alias + " is not the fixture's key k0");
    }

    final byte[] digestInfo = sha256DigestInfo("kelvane benchmark".getBytes(StandardCharsets.UTF_8));
    final byte[] plaintext = "thirty-two bytes of a secret key".getBytes(StandardCharsets.UTF_8);
    final Cipher encrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    encrypt.init(Cipher.ENCRYPT_MODE, publicKey);
    final byte[] ciphertext = encrypt.doFinal(plaintext);

    // The same key everywhere: the index whose kelvane signature is SunPKCS11's signature.
    final Signature sunSignature = Signature.getInstance("NONEwithRSA", sun);
    sunSignature.initSign(sunKey);
    sunSignature.update(digestInfo);
    final byte[] expectedSignature = sunSignature.sign();
    final int keyIndex = kelvaneIndexOf(session, digestInfo, expectedSignature);
    if (!Arrays.equals(signatureContent(publicKey, expectedSignature), digestInfo)) {
      throw new IllegalStateException("the signature does not verify with the certificate's key");
    }
    final long keyHandle = RawModuleLoop.findPrivateKey(rawSession, keyIndex);
    if (keyHandle == -1) throw new IllegalStateException("the raw loop finds no key at index " + keyIndex);
    final Cipher sunDecrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding", sun);
    sunDecrypt.init(Cipher.DECRYPT_MODE, sunKey);

    final byte[] output = new byte[1000];
    check("raw sign with search", RawModuleLoop.signSearching(rawSession, digestInfo, keyIndex, 1, output), output,
        expectedSignature);
    check("raw sign, cached key", RawModuleLoop.signCached(rawSession, digestInfo, keyHandle, 1, output), output,
        expectedSignature);
    check("raw decrypt with search", RawModuleLoop.decryptSearching(rawSession, ciphertext, keyIndex, 1, output),
        output, plaintext);
    check("raw decrypt, cached key", RawModuleLoop.decryptCached(rawSession, ciphertext, keyHandle, 1, output),
        output, plaintext);
    expect("Token.decrypt", Token.decrypt(0, session, ciphertext, keyIndex), plaintext);
    expect("SunPKCS11 decrypt", sunDecrypt.doFinal(ciphertext), plaintext);
    final byte[] certificateBytes = certificate.getEncoded();
    expect("Token.getCert", Token.getCert(0, slot, 0), certificateBytes);
    final Token token = new Token();
    if (token.getTokenInfo(0, slot) != 0) throw new IllegalStateException("Token.getTokenInfo failed");
    final int[] slots = Token.getTokens();
    if (RawModuleLoop.certificateLoop(slot, 0, 1) != certificateBytes.length
        || RawModuleLoop.slotListLoop(1) != slots.length || RawModuleLoop.tokenInfoLoop(slot, 1) != 0) {
      throw new IllegalStateException("a raw loop disagrees with Token");
    }
    Integer loginSlot = null;
    if (loginSlotText != null && !loginSlotText.isEmpty()) {
      loginSlot = Integer.parseUnsignedInt(loginSlotText);
      final long loginSession = Token.login(0, loginSlot, pin);
      if (loginSession < 0 || Token.logout(0, (int) loginSession) != 0) {
        throw new IllegalStateException("login + logout fails on slot " + loginSlotText);
      }
      RawModuleLoop.loginLoop(loginSlot, pin, 1);
    }

    final List<Case> cases = new ArrayList<>();
    final Case tokenSign = add(cases, new Case("Token.sign", 8, n -> {
      for (int i = 0; i < n; i++) {
        byte[] signature = Token.sign(0, session, digestInfo, keyIndex);
        if (signature == null || signature.length != 256) throw new IllegalStateException("Token.sign failed");
      }
    }));
    final Case rawSignSearch = add(cases, new Case("raw loop: search, C_SignInit, C_Sign", 8,
        n -> RawModuleLoop.signSearching(rawSession, digestInfo, keyIndex, n, null)));
    final Case rawSignCached = add(cases, new Case("raw loop: C_SignInit, C_Sign (cached key)", 8,
        n -> RawModuleLoop.signCached(rawSession, digestInfo, keyHandle, n, null)));
    // Both SunPKCS11 objects stay initialised with the key between operations.
    final Case sunSign = add(cases, new Case("SunPKCS11 Signature NONEwithRSA", 8, n -> {
      for (int i = 0; i < n; i++) {
        sunSignature.update(digestInfo);
        if (sunSignature.sign().length != 256) throw new IllegalStateException("SunPKCS11 sign failed");
      }
    }));
    final Case tokenDecrypt = add(cases, new Case("Token.decrypt", 8, n -> {
      for (int i = 0; i < n; i++) {
        byte[] decrypted = Token.decrypt(0, session, ciphertext, keyIndex);
        if (decrypted == null || decrypted.length != plaintext.length) {
          throw new IllegalStateException("Token.decrypt failed");
        }
      }
    }));
    final Case rawDecryptSearch = add(cases, new Case("raw loop: search, C_DecryptInit, C_Decrypt", 8,
        n -> RawModuleLoop.decryptSearching(rawSession, ciphertext, keyIndex, n, null)));
    final Case rawDecryptCached = add(cases, new Case("raw loop: C_DecryptInit, C_Decrypt (cached key)", 8,
        n -> RawModuleLoop.decryptCached(rawSession, ciphertext, keyHandle, n, null)));
    final Case sunDecryptCase = add(cases, new Case("SunPKCS11 Cipher RSA/ECB/PKCS1Padding", 8, n -> {
      for (int i = 0; i < n; i++) {
        if (sunDecrypt.doFinal(ciphertext).length != plaintext.length) {
          throw new IllegalStateException("SunPKCS11 decrypt failed");
        }
      }
    }));
    final List<Case[]> pairs = new ArrayList<>();
    pairs.add(new Case[] {tokenSign, rawSignSearch});
    pairs.add(new Case[] {tokenDecrypt, rawDecryptSearch});
    pairs.add(pair(cases, new Case("Token.getCert", 16, n -> {
      for (int i = 0; i < n; i++) {
        if (Token.getCert(0, slot, 0) == null) throw new IllegalStateException("Token.getCert failed");
      }
    }), new Case("raw loop: getCert's module calls", 16, n -> RawModuleLoop.certificateLoop(slot, 0, n))));
    pairs.add(pair(cases, new Case("Token.getTokens", 256, n -> {
      for (int i = 0; i < n; i++) {
        if (Token.getTokens().length != slots.length) throw new IllegalStateException("Token.getTokens changed");
      }
    }), new Case("raw loop: getTokens' module calls", 256, n -> RawModuleLoop.slotListLoop(n))));
    add(cases, new Case("JNI alone: native call returning a new int[2]", 256, n -> {
      for (int i = 0; i < n; i++) {
        if (RawModuleLoop.intArrayOf(slot, slot).length != 2) throw new IllegalStateException("intArrayOf failed");
      }
    }));
    pairs.add(pair(cases, new Case("Token.getTokenInfo", 32, n -> {
      for (int i = 0; i < n; i++) {
        if (token.getTokenInfo(0, slot) != 0) throw new IllegalStateException("Token.getTokenInfo failed");
      }
    }), new Case("raw loop: getTokenInfo's module calls", 32, n -> RawModuleLoop.tokenInfoLoop(slot, n))));
    final Token filled = new Token();
    add(cases, new Case("JNI alone: setting a Token's four String fields", 256, n -> {
      for (int i = 0; i < n; i++) {
        if (RawModuleLoop.fillTokenFields(filled) != 0) throw new IllegalStateException("fillTokenFields failed");
      }
    }));
    if (loginSlot != null) {
      final int other = loginSlot;
      pairs.add(pair(cases, new Case("Token.login + Token.logout", 4, n -> {
        for (int i = 0; i < n; i++) {
          long opened = Token.login(0, other, pin);
          if (opened < 0 || Token.logout(0, (int) opened) != 0) {
            throw new IllegalStateException("login + logout failed");
          }
        }
      }), new Case("raw loop: login's and logout's module calls", 4, n -> RawModuleLoop.loginLoop(other, pin, n))));
    }

    runRounds(cases, warmupRounds, rounds, sliceMillis * 1_000_000L);
    final String loadAtEnd = loadAverage();

    System.out.printf(Locale.ROOT,
        "%nkelvane benchmark on SoftHSM2: slot %s, RSA-2048 key index %d (SunPKCS11 alias %s)%n",
        Integer.toUnsignedString(slot), keyIndex, alias);
    System.out.printf(Locale.ROOT, "JVM %s %s; %d rounds of %d ms per case after %d warm-up rounds%n",
        System.getProperty("java.vm.name"), System.getProperty("java.runtime.version"), rounds, sliceMillis,
        warmupRounds);
    System.out.printf(Locale.ROOT, "load average (1, 5, 15 min): %s at the start, %s at the end; %d processors%n",
        loadAtStart, loadAtEnd, Runtime.getRuntime().availableProcessors());
    System.out.printf(Locale.ROOT,
        "a second C_Initialize answers 0x%x; SunPKCS11 accepted it and signs with the same key%n",
        again);
    System.out.printf(Locale.ROOT, "%n%-50s %12s %23s %12s%n", "case", "median op/s", "min - max op/s",
        "median us/op");
    for (Case c : cases) {
      double[] rates = c.measuredRates();
      System.out.printf(Locale.ROOT, "%-50s %12.1f %23s %12.1f%n", c.name, median(rates),
          String.format(Locale.ROOT, "%.1f - %.1f", min(rates), max(rates)), 1e6 / median(rates));
    }

    System.out.printf(Locale.ROOT,
        "%nPer round, Token over the raw loop making the same module calls (op/s ratio), quartiles:%n%5s",
        "round");
    for (Case[] p : pairs) System.out.printf(Locale.ROOT, " %14s", p[0].name.replace("Token.", ""));
    System.out.println();
    final double[][] ratios = new double[pairs.size()][rounds];
    for (int r = 0; r < rounds; r++) {
      if (perRound) System.out.printf(Locale.ROOT, "%5d", r + 1);
      for (int i = 0; i < pairs.size(); i++) {
        ratios[i][r] = pairs.get(i)[0].rate(r) / pairs.get(i)[1].rate(r);
        if (perRound) System.out.printf(Locale.ROOT, " %14.4f", ratios[i][r]);
      }
      if (perRound) System.out.println();
    }
    for (int q = 1; q <= 3; q++) {
      System.out.printf(Locale.ROOT, "%5s", quartileNames[q - 1]);
      for (double[] row : ratios) System.out.printf(Locale.ROOT, " %14.4f", quartile(row, q));
      System.out.println();
    }

    System.out.printf(Locale.ROOT,
        "%nPer round, us per operation, quartiles: the gap to SunPKCS11 (Token - SunPKCS11) next to%n"
        + "what the key search costs the module (raw loop with search - raw loop with cached key):%n");
    System.out.printf(Locale.ROOT, "%5s %12s %12s %12s %12s%n", "round", "sign gap", "sign search", "decr gap",
        "decr search");
    final double[] signGap = new double[rounds];
    final double[] signSearch = new double[rounds];
    final double[] decryptGap = new double[rounds];
    final double[] decryptSearch = new double[rounds];
    for (int r = 0; r < rounds; r++) {
      signGap[r] = tokenSign.microsPerOp(r) - sunSign.microsPerOp(r);
      signSearch[r] = rawSignSearch.microsPerOp(r) - rawSignCached.microsPerOp(r);
      decryptGap[r] = tokenDecrypt.microsPerOp(r) - sunDecryptCase.microsPerOp(r);
      decryptSearch[r] = rawDecryptSearch.microsPerOp(r) - rawDecryptCached.microsPerOp(r);
      if (perRound) {
        System.out.printf(Locale.ROOT, "%5d %12.1f %12.1f %12.1f %12.1f%n", r + 1, signGap[r], signSearch[r],
            decryptGap[r], decryptSearch[r]);
      }
    }
    for (int q = 1; q <= 3; q++) {
      System.out.printf(Locale.ROOT, "%5s %12.1f %12.1f %12.1f %12.1f%n", quartileNames[q - 1], quartile(signGap, q),
          quartile(signSearch, q), quartile(decryptGap, q), quartile(decryptSearch, q));
    }
    final double[] signRatio = ratios[0];
    final double[] decryptRatio = ratios[1];

    System.out.printf(Locale.ROOT, "%nTargets (medians of the per-round figures):%n");
    verdict("Token.sign / raw loop, same calls", median(signRatio), ">= 0.99", median(signRatio) >= 0.99);
    verdict("Token.decrypt / raw loop, same calls", median(decryptRatio), ">= 0.99", median(decryptRatio) >= 0.99);
    verdict("sign: gap to SunPKCS11, us", median(signGap),
        String.format(Locale.ROOT, "<= search %.1f us", median(signSearch)), median(signGap) <= median(signSearch));
    verdict("decrypt: gap to SunPKCS11, us", median(decryptGap),
        String.format(Locale.ROOT, "<= search %.1f us", median(decryptSearch)),
        median(decryptGap) <= median(decryptSearch));
    Token.logout(0, session);
  }

  static Case add(List<Case> cases, Case c) {
    cases.add(c);
    return c;
  }

  /** Adds a Token case and its raw loop, one after the other. */
  static Case[] pair(List<Case> cases, Case token, Case raw) {
    return new Case[] {add(cases, token), add(cases, raw)};
  }

  /**
   * Measures the cases in interleaved rounds, each case for one slice of time per round, and keeps
   * each case's rates of the rounds after the warm-up ones. Each round starts one case further on,
   * so that no case always follows the same one (the garbage SunPKCS11 leaves, say, is not always
   * collected during Token.decrypt).
   */
  static void runRounds(List<Case> cases, int warmup, int measured, long sliceNanos) throws Exception {
    for (int round = 0; round < warmup + measured; round++) {
      for (int k = 0; k < cases.size(); k++) {
        Case c = cases.get((k + round) % cases.size());
        double rate = measure(c, sliceNanos);
        if (round >= warmup) c.rates.add(rate);
      }
    }
  }

  static double measure(Case c, long sliceNanos) throws Exception {
    long done = 0;
    final long start = System.nanoTime();
    long now;
    do {
      c.operations.run(c.batch);
      done += c.batch;
      now = System.nanoTime();
    } while (now - start < sliceNanos);
    return done * 1e9 / (now - start);
  }

  static void verdict(String what, double value, String target, boolean met) {
    System.out.printf(Locale.ROOT, "  %-40s %10.4f   target %-22s %s%n", what, value, target, met ? "met" : "MISSED");
  }

  static int kelvaneIndexOf(int session, byte[] digestInfo, byte[] expected) {
    for (int index = 0; index < 20; index++) {
      byte[] signature = Token.sign(0, session, digestInfo, index);
      if (signature == null) break;
      if (Arrays.equals(signature, expected)) return index;
    }
    throw new IllegalStateException("no kelvane key index signs as SunPKCS11's key does");
  }

  /** The DigestInfo inside a PKCS #1 v1.5 signature, recovered with the public key. */
  static byte[] signatureContent(PublicKey key, byte[] signature) throws Exception {
    Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    cipher.init(Cipher.DECRYPT_MODE, key);
    return cipher.doFinal(signature);
  }

  static byte[] sha256DigestInfo(byte[] message) throws Exception {
    return DigestInfo.encode("SHA-256", MessageDigest.getInstance("SHA-256").digest(message));
  }

  static void check(String what, int length, byte[] output, byte[] expected) {
    expect(what, Arrays.copyOf(output, length), expected);
  }

  static void expect(String what, byte[] actual, byte[] expected) {
    if (!Arrays.equals(actual, expected)) throw new IllegalStateException(what + " gives another result");
  }

  static String require(String name) {
    String value = System.getenv(name);
    if (value == null || value.isEmpty()) {
      throw new IllegalStateException(name + " is not set: run scripts/bench.sh java");
    }
    return value;
  }

  static String loadAverage() {
    try {
      String[] fields = Files.readString(Path.of("/proc/loadavg")).trim().split("\\s+");
      return fields[0] + " " + fields[1] + " " + fields[2];
    } catch (IOException e) {
      return "unknown";
    }
  }

  /** The q-th quartile (2: the median), interpolated between neighbours. */
  static double quartile(double[] values, int q) {
    double[] sorted = values.clone();
    Arrays.sort(sorted);
    double position = (sorted.length - 1) * q / 4.0;
    int below = (int) Math.floor(position);
    int above = Math.min(below + 1, sorted.length - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (position - below);
  }

  static double median(double[] values) {
    double[] sorted = values.clone();
    Arrays.sort(sorted);
    int n = sorted.length;
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }

  static double min(double[] values) {
    return Arrays.stream(values).min().orElse(Double.NaN);
  }

  static double max(double[] values) {
    return Arrays.stream(values).max().orElse(Double.NaN);
  }
}
