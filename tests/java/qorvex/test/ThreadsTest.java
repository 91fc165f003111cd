package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.nio.charset.StandardCharsets;
import java.security.PublicKey;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import qorvex.Token;

/**
 * Many threads calling Token at once on one logged-in SoftHSM2 session, each mixing sign,
 * decrypt, getCert, getTokens and getTokenInfo: every call must give the right result (signatures
 * verified with the certificate's key, plaintexts equal to what was encrypted, the certificate and
 * the token's fields as a lone thread reads them), and the JVM must survive.
 */
class ThreadsTest {
  private static final int THREADS = 12;
  private static final int CALLS_PER_THREAD = 250;

  private static PublicKey k0;
  private static int session;
  private static int[] tokens;
  private static List<String> fields;

  @BeforeAll
  static void start() {
    SoftHsm.start();
    k0 = SoftHsm.k0PublicKey();
    tokens = Token.getTokens();
    fields = fieldsOf(SoftHsm.SLOT);
    assertNotNull(fields, "getTokenInfo of the fixture's slot");
    assertArrayEquals(SoftHsm.CERT0, Token.getCert(0, SoftHsm.SLOT, 0), "getCert of key 0");
    session = SoftHsm.login();
  }

  @AfterAll
  static void logOut() {
    assertEquals(0, Token.logout(0, session), "logout");
    SoftHsm.assertNoSessionLeft();
  }

  private static List<String> fieldsOf(int slot) {
    Token token = new Token();
    if (token.getTokenInfo(0, slot) != 0) return null;
    return List.of(token.readerName, token.manufacturer, token.serialNumber, token.label);
  }

  /** One call of the mix; a description of what was wrong, or null. */
  private static String call(int thread, int i) {
    String where = "thread " + thread + ", call " + i + ": ";
    byte[] message = ("thread " + thread + " call " + i).getBytes(StandardCharsets.UTF_8);
    switch ((thread + i) % 5) {
      case 0: {
        byte[] signature = Token.sign(0, session, DigestInfos.sha256(message), 0);
        if (signature == null) return where + "sign gave null";
        boolean verifies = KeyOperationsTest.verifies("SHA256withRSA", k0, message, signature);
        return verifies ? null : where + "signature does not verify";
      }
      case 1: {
        byte[] plaintext = Token.decrypt(0, session, KeyOperationsTest.encrypt(k0, message), 0);
        return Arrays.equals(message, plaintext) ? null : where + "decrypt gave " + SoftHsm.describe(plaintext);
      }
      case 2: {
        byte[] certificate = Token.getCert(0, SoftHsm.SLOT, 0);
        return Arrays.equals(SoftHsm.CERT0, certificate) ? null : where + "getCert gave " + SoftHsm.describe(certificate);
      }
      case 3: {
        int[] listed = Token.getTokens();
        return Arrays.equals(tokens, listed) ? null : where + "getTokens gave " + SoftHsm.describe(listed);
      }
      default: {
        List<String> read = fieldsOf(SoftHsm.SLOT);
        return fields.equals(read) ? null : where + "getTokenInfo gave " + read;
      }
    }
  }

  @Test
  void threadsMixingEveryCallOnOneSessionAllGetTheRightResults() throws InterruptedException {
    Queue<String> wrong = new ConcurrentLinkedQueue<>();
    CountDownLatch go = new CountDownLatch(1);
    List<Thread> threads = new ArrayList<>();
    for (int t = 0; t < THREADS; t++) {
      final int thread = t;
      Thread worker =
          new Thread(
              () -> {
                try {
                  go.await();
                  for (int i = 0; i < CALLS_PER_THREAD; i++) {
                    String problem = call(thread, i);
                    if (problem != null) wrong.add(problem);
                  }
                } catch (Throwable e) {
                  wrong.add("thread " + thread + ": " + e);
                }
              },
              "token-caller-" + t);
      // A worker still stuck after the deadline must not keep the JVM from reporting the failure.
      worker.setDaemon(true);
      threads.add(worker);
      worker.start();
    }
    go.countDown();
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(200);
    for (Thread worker : threads) {
      worker.join(Math.max(1, TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime())));
      assertFalse(worker.isAlive(), worker.getName() + " still running after 200 s");
    }

    List<String> problems = new ArrayList<>(wrong);
    assertEquals(List.of(), problems.subList(0, Math.min(20, problems.size())), problems.size() + " wrong results");
  }
}
