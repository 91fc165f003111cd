package qorvex.soak;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import java.util.Locale;
import java.util.Random;
import java.util.TreeMap;
import javax.crypto.Cipher;
import org.junit.jupiter.api.Test;
import qorvex.Token;

/**
 * Thousands of mixed Token calls against a SoftHSM2 token of its own in one JVM, the failing kinds
 * among them (a wrong PIN, a login while logged in, unknown slots and key indexes, data the token
 * refuses, a closed session). After every round no session of the token may be open, and once the
 * JVM has warmed up its resident and native-heap memory may not grow with the rounds.
 *
 * <p>KELVANE_SOAK_ROUNDS, KELVANE_SOAK_OPS (calls per round), KELVANE_SOAK_WARMUP (rounds not
 * measured) and KELVANE_SOAK_SEED set its size; the defaults make the short run of the test
 * command. Memory is measured after each round: its growth from the first measured round to the
 * last, and the median of its growth from round to round, which a steady leak drives up and the
 * JVM's occasional jumps do not. Run it with a fixed, pre-touched Java heap (-Xms equal to -Xmx, -XX:+AlwaysPreTouch)
 * and the JIT at its first tier (-XX:TieredStopAtLevel=1), so that neither the heap nor late
 * compilations move the process's memory.
 */
class SoakTest {
  private static final byte[] SHA256_PREFIX = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, (byte) 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
    0x05, 0x00, 0x04, 0x20
  };
  // Handles that SoftHSM2 never gave out in this process, and a slot it does not have.
  private static final int DEAD_SESSION = 0x7FFF0000;
  private static final int NO_SUCH_SLOT = 0x7FFFFFF0;
  // Growth allowed between the first and the last measured round. With the Java heap fixed and
  // the JIT kept to its first tier the resident size moves by well under 1 MiB over thousands of
  // calls, and the native heap now and then jumps by about as much, either way, as the JVM frees
  // or takes memory of its own.
  private static final long TOLERANCE_BYTES = 2L << 20;
  // A leak grows the memory in nearly every round, the JVM's jumps in a few: the median growth per
  // round may not exceed this (a leak of about 8 bytes per call with the default round size).
  private static final long ROUND_TOLERANCE_BYTES = 4L << 10;

  private final int slot = Integer.parseUnsignedInt(env("KELVANE_TEST_SLOT"));
  private final byte[] pin = env("KELVANE_TEST_PIN").getBytes(StandardCharsets.US_ASCII);
  private final TreeMap<String, Integer> counts = new TreeMap<>();
  private Random random;
  private byte[] certificate;
  private PublicKey key0;
  private int session = -1;
  private long lastClosed = -1;
  private long highestHandle = 0;

  @Test
  void mixedCallsLeaveNoSessionOpenAndNoMemoryGrowth() throws Exception {
    final int rounds = intEnv("KELVANE_SOAK_ROUNDS", 22);
    final int ops = intEnv("KELVANE_SOAK_OPS", 500);
    final int warmup = intEnv("KELVANE_SOAK_WARMUP", 10);
    final long seed = intEnv("KELVANE_SOAK_SEED", 20240601);
    assertTrue(rounds > warmup + 1, "KELVANE_SOAK_ROUNDS must exceed KELVANE_SOAK_WARMUP + 1");
    random = new Random(seed);
    certificate = Files.readAllBytes(Path.of(env("KELVANE_CERT0")));
    key0 =
        ((X509Certificate)
                CertificateFactory.getInstance("X.509")
                    .generateCertificate(new ByteArrayInputStream(certificate)))
            .getPublicKey();

    assertEquals(0, Token.initialize(), "initialize");
    assertTrue(SessionProbe.probeHandle(slot) > 0, "the probe cannot open a session on slot " + slot);
    assertEquals(0, SessionProbe.openSessions(slot, 1024), "sessions open before the first call");

    long[] rss = new long[rounds];
    long[] heap = new long[rounds];
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < ops; ++i) step();
      if (session != -1) logout();
      // Every handle given out so far lies below the next one, getCert's own sessions included.
      long next = SessionProbe.probeHandle(slot);
      assertTrue(next > 0, "the probe cannot open a session after round " + round);
      int lastHandle = (int) Math.min(Integer.MAX_VALUE, Math.max(next, highestHandle) + 64);
      assertEquals(0, SessionProbe.openSessions(slot, lastHandle), "sessions open after round " + round);
      System.gc();
      rss[round] = residentBytes();
      heap[round] = SessionProbe.nativeHeapInUse();
    }

    System.out.printf(Locale.ROOT, "soak: %d rounds of %d calls, seed %d: %s%n", rounds, ops, seed, counts);
    System.out.printf(Locale.ROOT, "soak: resident MiB per round %s%n", mebibytes(rss));
    System.out.printf(Locale.ROOT, "soak: native heap MiB per round %s%n", mebibytes(heap));
    long rssGrowth = rss[rounds - 1] - rss[warmup];
    long heapGrowth = heap[rounds - 1] - heap[warmup];
    long measuredCalls = (long) (rounds - 1 - warmup) * ops;
    System.out.printf(
        Locale.ROOT,
        "soak: after warm-up, over %d calls: resident %+d KiB, native heap %+d KiB%n",
        measuredCalls, rssGrowth >> 10, heapGrowth >> 10);
    long rssStep = medianGrowth(rss, warmup);
    long heapStep = medianGrowth(heap, warmup);
    System.out.printf(
        Locale.ROOT, "soak: median growth per round: resident %+d bytes, native heap %+d bytes%n", rssStep, heapStep);
    assertTrue(rssGrowth <= TOLERANCE_BYTES, "resident memory grew by " + rssGrowth + " bytes");
    assertTrue(heapGrowth <= TOLERANCE_BYTES, "native heap grew by " + heapGrowth + " bytes");
    assertTrue(rssStep <= ROUND_TOLERANCE_BYTES, "resident memory grows by " + rssStep + " bytes a round");
    assertTrue(heapStep <= ROUND_TOLERANCE_BYTES, "native heap grows by " + heapStep + " bytes a round");

    // The measure itself: a leak in blocks of the size of the library's own buffers shows in both
    // numbers. It is large enough to exceed the tolerance even where freed memory that is still
    // resident (the native heap's drops above) takes part of it.
    final long leak = 8 * TOLERANCE_BYTES;
    long rssBefore = residentBytes();
    long heapBefore = SessionProbe.nativeHeapInUse();
    SessionProbe.holdNative(leak, 1000);
    long rssLeaked = residentBytes() - rssBefore;
    long heapLeaked = SessionProbe.nativeHeapInUse() - heapBefore;
    SessionProbe.releaseNative();
    assertTrue(rssLeaked > TOLERANCE_BYTES, "a leak of " + leak + " bytes moved the resident size by " + rssLeaked);
    assertTrue(heapLeaked >= leak, "a leak of " + leak + " bytes moved the native heap by " + heapLeaked);
  }

  /** One call, chosen at random among those that make sense now. */
  private void step() throws Exception {
    int pick = random.nextInt(100);
    if (pick < 12) {
      count("getCert");
      assertArrayEquals(certificate, Token.getCert(0, slot, 0), "certificate of key 0");
    } else if (pick < 15) {
      count("getCert without certificate");
      assertNull(Token.getCert(0, slot, 1), "key 1 has no certificate");
    } else if (pick < 17) {
      count("getCert bad index");
      assertNull(Token.getCert(0, slot, random.nextBoolean() ? 7 : -1), "getCert past the keys");
    } else if (pick < 21) {
      count("getTokens");
      int[] tokens = Token.getTokens();
      assertTrue(Arrays.stream(tokens).anyMatch(t -> t == slot), "getTokens lists the slot");
    } else if (pick < 25) {
      count("getTokenInfo");
      Token token = new Token();
      assertEquals(0, token.getTokenInfo(0, slot));
      assertTrue(token.label.startsWith(env("KELVANE_TEST_LABEL")), "label " + token.label);
    } else if (pick < 27) {
      count("getTokenInfo bad slot");
      assertEquals(-1, new Token().getTokenInfo(0, NO_SUCH_SLOT));
    } else if (pick < 30) {
      count("isTokenPresent");
      boolean known = random.nextBoolean();
      assertEquals(known ? 0 : -1, Token.isTokenPresent(0, known ? slot : NO_SUCH_SLOT));
    } else if (session == -1) {
      stepWithoutSession(pick);
    } else {
      stepInSession(pick);
    }
  }

  private void stepWithoutSession(int pick) throws Exception {
    if (pick < 70) {
      count("login");
      long handle = Token.login(0, slot, pin);
      assertTrue(handle >= 0, "login with the right PIN");
      session = (int) handle;
      highestHandle = Math.max(highestHandle, handle);
    } else if (pick < 80) {
      count("login bad PIN");
      assertEquals(-1, Token.login(0, slot, "0000".getBytes(StandardCharsets.US_ASCII)));
    } else if (pick < 85) {
      count("login bad slot");
      assertEquals(-1, Token.login(0, NO_SUCH_SLOT, pin));
    } else if (pick < 90) {
      count("login null PIN");
      assertEquals(-1, Token.login(0, slot, null));
    } else if (pick < 95 && lastClosed != -1) {
      count("logout closed session");
      assertEquals(-1, Token.logout(0, (int) lastClosed));
    } else {
      count("sign without session");
      assertNull(Token.sign(0, DEAD_SESSION, digestInfo(message()), 0));
    }
  }

  private void stepInSession(int pick) throws Exception {
    if (pick < 50) {
      count("sign");
      byte[] message = message();
      byte[] signature = Token.sign(0, session, digestInfo(message), 0);
      assertNotNull(signature, "sign with key 0");
      Signature verifier = Signature.getInstance("SHA256withRSA");
      verifier.initVerify(key0);
      verifier.update(message);
      assertTrue(verifier.verify(signature), "signature of key 0 verifies");
    } else if (pick < 55) {
      count("sign key 1");
      byte[] signature = Token.sign(0, session, digestInfo(message()), 1);
      assertEquals(256, signature == null ? -1 : signature.length, "signature of key 1");
    } else if (pick < 66) {
      count("decrypt");
      byte[] plain = new byte[random.nextInt(200)];
      random.nextBytes(plain);
      Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      cipher.init(Cipher.ENCRYPT_MODE, key0);
      assertArrayEquals(plain, Token.decrypt(0, session, cipher.doFinal(plain), 0), "decrypt with key 0");
    } else if (pick < 69) {
      count("sign bad data");
      assertNull(Token.sign(0, session, new byte[300], 0), "input too long for PKCS #1 v1.5");
    } else if (pick < 72) {
      count("decrypt bad data");
      assertNull(Token.decrypt(0, session, new byte[100], 0), "ciphertext of the wrong length");
    } else if (pick < 75) {
      count("sign bad index");
      assertNull(Token.sign(0, session, digestInfo(message()), random.nextBoolean() ? 2 : -1));
    } else if (pick < 77) {
      count("decrypt bad index");
      assertNull(Token.decrypt(0, session, new byte[256], 5));
    } else if (pick < 80) {
      count("login while logged in");
      assertEquals(-1, Token.login(0, slot, pin), "a second login is refused");
    } else if (pick < 82) {
      count("logout dead session");
      assertEquals(-1, Token.logout(0, DEAD_SESSION));
    } else {
      logout();
    }
  }

  private void logout() {
    count("logout");
    assertEquals(0, Token.logout(0, session), "logout");
    lastClosed = Integer.toUnsignedLong(session);
    session = -1;
  }

  private byte[] message() {
    byte[] message = new byte[1 + random.nextInt(64)];
    random.nextBytes(message);
    return message;
  }

  private static byte[] digestInfo(byte[] message) throws Exception {
    byte[] hash = MessageDigest.getInstance("SHA-256").digest(message);
    byte[] info = Arrays.copyOf(SHA256_PREFIX, SHA256_PREFIX.length + hash.length);
    System.arraycopy(hash, 0, info, SHA256_PREFIX.length, hash.length);
    return info;
  }

  private void count(String what) {
    counts.merge(what, 1, Integer::sum);
  }

  private static long residentBytes() throws IOException {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith("VmRSS:")) {
        return Long.parseLong(line.replaceAll("[^0-9]", "")) << 10;
      }
    }
    throw new AssertionError("no VmRSS in /proc/self/status");
  }

  /** The median of the growth from one round to the next, from round `from` on. */
  private static long medianGrowth(long[] values, int from) {
    long[] steps = new long[values.length - 1 - from];
    for (int i = 0; i < steps.length; ++i) steps[i] = values[from + i + 1] - values[from + i];
    Arrays.sort(steps);
    return steps.length % 2 == 1
        ? steps[steps.length / 2]
        : (steps[steps.length / 2 - 1] + steps[steps.length / 2]) / 2;
  }

  private static String mebibytes(long[] values) {
    StringBuilder out = new StringBuilder();
    for (long value : values) out.append(String.format(Locale.ROOT, " %.1f", value / 1048576.0));
    return out.toString().trim();
  }

  private static String env(String name) {
    String value = System.getenv(name);
    assertNotNull(value, name + " not set: the SoftHSM2 fixture is missing");
    return value;
  }

  private static int intEnv(String name, int fallback) {
    String value = System.getenv(name);
    return value == null || value.isEmpty() ? fallback : Integer.parseInt(value);
  }
}
