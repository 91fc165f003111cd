package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.util.Arrays;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import qorvex.Token;

/**
 * A remote token whose server goes away, comes back, or stalls, driven through the remote stack's
 * fixture script (KELVANE_REMOTE_SCRIPT on KELVANE_REMOTE_DIR). Every call is bounded: a call that
 * does not answer in time fails the test instead of hanging it.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class RemoteTokenTest {
  /** Room for getCert's six-second retry wait and a few round trips. */
  private static final long STEP_SECONDS = 30;
  private static final byte[] MESSAGE = "remote token".getBytes(StandardCharsets.UTF_8);

  private static final ExecutorService calls =
      Executors.newCachedThreadPool(
          task -> {
            Thread thread = new Thread(task, "token call");
            thread.setDaemon(true);
            return thread;
          });

  private static TokenFlowTest.Stack stack;

  @BeforeAll
  static void start() {
    stack = new TokenFlowTest.Stack();
    assertEquals(0, Token.initialize(), "initialize");
  }

  /**
   * The next test starts on a fresh connection (a new start on this module), also after a test
   * that ended early with the server gone or stopped.
   */
  @AfterEach
  void serverRunning() {
    server("resume");
    if (bounded("initialize", Token::initialize) != 0) {
      server("start");
      assertEquals(0L, (long) bounded("initialize", Token::initialize), "initialize after restarting the server");
    }
  }

  /** Runs the stack's fixture script on the server: start, kill, pause, resume. */
  static void server(String action) {
    String script = Fixture.settingOrSkip("KELVANE_REMOTE_SCRIPT");
    String dir = Fixture.settingOrSkip("KELVANE_REMOTE_DIR");
    Tools.Run run = Tools.run(Path.of("").toAbsolutePath(), script, action, dir);
    assertEquals(0, run.exitCode, () -> "p11kit-remote.sh " + action + ": " + run);
  }

  /** The call's answer, or a failure when it gives none within the step's bound. */
  static <T> T bounded(String what, Callable<T> call) {
    Future<T> answer = calls.submit(call);
    try {
      return answer.get(STEP_SECONDS, TimeUnit.SECONDS);
    } catch (TimeoutException e) {
      throw new AssertionError(what + " gave no answer within " + STEP_SECONDS + " s");
    } catch (ExecutionException e) {
      throw new AssertionError(what + " threw", e.getCause());
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new AssertionError(e);
    }
  }

  static int login(int slot) {
    long handle = bounded("login", () -> Token.login(0, slot, stack.pin));
    assertTrue(handle >= 0, "login gave " + handle);
    return (int) handle;
  }

  /** The certificate's key among the RSA private keys; the module's order need not put it first. */
  private static int keyIndex = -1;

  static byte[] sign(int session) throws GeneralSecurityException {
    if (keyIndex < 0) {
      for (int index = 0; index < 20 && keyIndex < 0; index++) {
        final int candidate = index;
        byte[] signed = bounded("sign", () -> Token.sign(0, session, DigestInfos.sha256(MESSAGE), candidate));
        if (signed == null) break;
        if (verifies(signed)) keyIndex = index;
      }
      assertTrue(keyIndex >= 0, "no RSA private key on the token signs for the certificate's key");
    }
    return bounded("sign", () -> Token.sign(0, session, DigestInfos.sha256(MESSAGE), keyIndex));
  }

  /** Whether getCert returns the fixture's certificate for one of the token's public keys. */
  static boolean certificateComesBack(int slot) {
    for (int index = 0; index < 20; index++) {
      final int candidate = index;
      if (Arrays.equals(stack.certificate, bounded("getCert", () -> Token.getCert(0, slot, candidate)))) return true;
    }
    return false;
  }

  static boolean verifies(byte[] signature) {
    return stack.verifies(MESSAGE, signature);
  }

  @Test
  @Order(1)
  void aKilledServerMakesEveryCallFailAndOnlyAnInitializeReconnectsAfterTheRestart()
      throws GeneralSecurityException {
    int slot = TokenFlowTest.slotByLabel(stack.label);
    int session = login(slot);
    byte[] first = sign(session);
    assertNotNull(first, "sign with the server up");
    assertTrue(verifies(first), "the signature verifies");

    server("kill");
    assertEquals(0, bounded("getTokens", Token::getTokens).length, "getTokens with the server gone");
    assertEquals(-1, (int) bounded("isTokenPresent", () -> Token.isTokenPresent(0, slot)));
    Token token = new Token();
    assertEquals(-1L, (long) bounded("getTokenInfo", () -> token.getTokenInfo(0, slot)));
    assertNull(token.label, "getTokenInfo set no field");
    assertNull(sign(session), "sign with the server gone");
    assertNull(bounded("decrypt", () -> Token.decrypt(0, session, new byte[256], keyIndex)));
    assertNull(bounded("getCert", () -> Token.getCert(0, slot, 0)));
    assertEquals(-1L, (long) bounded("login", () -> Token.login(0, slot, stack.pin)));
    assertEquals(-1, (int) bounded("logout", () -> Token.logout(0, session)));

    server("start");
    // The client keeps its broken connection until the module is started again.
    assertEquals(-1L, (long) bounded("login before initialize", () -> Token.login(0, slot, stack.pin)));
    assertEquals(0L, (long) bounded("initialize", Token::initialize), "initialize reconnects");

    int again = login(TokenFlowTest.slotByLabel(stack.label));
    try {
      assertTrue(verifies(sign(again)), "sign after the reconnect");
      assertTrue(certificateComesBack(slot), "getCert after the reconnect");
    } finally {
      assertEquals(0, (int) bounded("logout", () -> Token.logout(0, again)));
    }
  }

  /**
   * A stalled server: the call waits, with no time-out of the library's own, for as long as the
   * server does not answer, holding the class lock (so other threads' Token calls wait too), and
   * completes once the server goes on.
   */
  @Test
  @Order(2)
  void aStalledServerBlocksTheCallUntilItGoesOn() throws Exception {
    int session = login(TokenFlowTest.slotByLabel(stack.label));
    assertTrue(verifies(sign(session)), "sign before the stall");
    server("pause");
    long start = System.nanoTime();
    Future<byte[]> signing =
        calls.submit(() -> Token.sign(0, session, DigestInfos.sha256(MESSAGE), keyIndex));
    Future<int[]> listing = calls.submit(Token::getTokens);
    Thread.sleep(5000);
    assertFalse(signing.isDone(), "sign answered while the server was stopped");
    assertFalse(listing.isDone(), "another thread's call answered while the first one waited");

    server("resume");
    byte[] signature = signing.get(STEP_SECONDS, TimeUnit.SECONDS);
    long millis = (System.nanoTime() - start) / 1_000_000;
    System.err.println("sign on a stalled server answered after " + millis + " ms, once the server went on");
    assertNotNull(listing.get(STEP_SECONDS, TimeUnit.SECONDS));
    assertTrue(verifies(signature), "the stalled sign completes with a good signature");
    assertEquals(0, (int) bounded("logout", () -> Token.logout(0, session)));
  }

  /** Child main: a start, the server killed and restarted, a second start; results on stderr. */
  public static final class Reconnect {
    public static void main(String[] args) {
      long first = Token.initialize();
      server("kill");
      server("start");
      long second = Token.initialize();
      System.err.println("initialize " + first + " " + second);
    }
  }

  @Test
  @Order(3)
  void theReconnectingInitializePrintsTheReportAgain() {
    ChildJvm.Result child = ChildJvm.run(Reconnect.class);
    assertEquals(0, child.exitCode, child::toString);
    assertEquals("initialize 0 0\n", child.stderr, child::toString);
    assertEquals(2, child.stdout().split("cryptokiVersion\n", -1).length - 1, child::toString);
  }
}
