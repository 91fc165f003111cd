package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.Signature;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import javax.crypto.Cipher;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import qorvex.Token;

/**
 * The whole order of use through Token against whatever module stack stands behind the fixed name:
 * SoftHSM2 itself, the p11-kit proxy, a remote token over p11-kit's RPC, opencryptoki, a tracing
 * module. The stack's fixture describes its token in the environment:
 *
 * <ul>
 *   <li>KELVANE_FLOW_MODULE_DIR: the directory holding the OmbrelPKCS11.dll the library loads;
 *   <li>KELVANE_FLOW_LABEL: the token's label, by which the slot is picked (slot order is the
 *       module's, and other slots may come first);
 *   <li>KELVANE_FLOW_PIN: the user PIN;
 *   <li>KELVANE_FLOW_CERT: a DER or PEM certificate of one RSA key on the token: the key's
 *       private and public indexes are found by what they sign and what getCert returns;
 *   <li>KELVANE_FLOW_SECOND_INITIALIZE: what a second initialize returns on this stack, -1 (a
 *       conforming module) or 0 (one that starts afresh and ends every session);
 *   <li>KELVANE_FLOW_UNUSABLE_SLOTS (optional): how many listed slots besides the token's report a
 *       token that cannot be used (no token description, or a blank label): SoftHSM2's
 *       uninitialised slot, for one.
 *   <li>KELVANE_FLOW_READER_NAME (optional): the slot description exactly as readerName shows it,
 *       for a module that does not pad it with blanks to 64 characters (opencryptoki ends "Linux"
 *       with a zero byte); without it readerName must be 64 characters long.
 *   <li>KELVANE_FLOW_LOGIN_AFTER_RESTART (optional, where a second initialize gives 0): "works"
 *       (the default) when a login succeeds after a start that ended a logged-in session,
 *       "refused" when the stack refuses it from then on.
 * </ul>
 *
 * <p>Tests run in their order: the second initialize, which may end every session, comes last.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class TokenFlowTest {
  private static final byte[] MESSAGE = "kelvane token flow".getBytes(StandardCharsets.UTF_8);
  private static final byte[] BAD_PIN = "not the PIN 0".getBytes(StandardCharsets.US_ASCII);

  static final class Stack {
    final String label;
    final byte[] pin;
    final byte[] certificate;
    final PublicKey publicKey;
    final long secondInitialize;
    final Integer unusableSlots;
    final boolean loginAfterRestart;
    final String readerName;

    Stack() {
      String moduleDir = environment("KELVANE_FLOW_MODULE_DIR");
      assertTrue(
          Files.exists(Path.of(moduleDir, "OmbrelPKCS11.dll")),
          "no OmbrelPKCS11.dll in KELVANE_FLOW_MODULE_DIR " + moduleDir);
      label = environment("KELVANE_FLOW_LABEL");
      pin = environment("KELVANE_FLOW_PIN").getBytes(StandardCharsets.UTF_8);
      secondInitialize = Long.parseLong(environment("KELVANE_FLOW_SECOND_INITIALIZE"));
      String unusable = Fixture.optionalSetting("KELVANE_FLOW_UNUSABLE_SLOTS");
      unusableSlots = unusable == null ? null : Integer.valueOf(unusable);
      String restart = Fixture.optionalSetting("KELVANE_FLOW_LOGIN_AFTER_RESTART");
      assertTrue(
          restart == null || restart.equals("works") || restart.equals("refused"),
          "KELVANE_FLOW_LOGIN_AFTER_RESTART is 'works' or 'refused', not '" + restart + "'");
      loginAfterRestart = restart == null || restart.equals("works");
      readerName = Fixture.optionalSetting("KELVANE_FLOW_READER_NAME");
      String certificateFile = environment("KELVANE_FLOW_CERT");
      try {
        java.security.cert.X509Certificate parsed =
            Fixture.certificate(Files.readAllBytes(Path.of(certificateFile)), certificateFile);
        certificate = parsed.getEncoded();
        publicKey = parsed.getPublicKey();
      } catch (IOException | GeneralSecurityException e) {
        throw new AssertionError("KELVANE_FLOW_CERT does not name a readable certificate", e);
      }
    }

    /** Whether the signature is the certificate key's SHA256withRSA of the message. */
    boolean verifies(byte[] message, byte[] signature) {
      if (signature == null) return false;
      try {
        Signature verifier = Signature.getInstance("SHA256withRSA");
        verifier.initVerify(publicKey);
        verifier.update(message);
        return verifier.verify(signature);
      } catch (GeneralSecurityException e) {
        throw new AssertionError(e);
      }
    }

    /** Unset: the module stack's fixture did not run, so the group is skipped. */
    private static String environment(String name) {
      return Fixture.settingOrSkip(name);
    }
  }

  private static Stack stack;
  private static int slot;
  private static List<Integer> unusable;
  private static int privateIndex;
  private static int publicIndex;

  @BeforeAll
  static void start() {
    stack = new Stack();
    assertEquals(0, Token.initialize(), "the first initialize");
    slot = slotByLabel(stack.label);
    unusable = unusableSlots(slot);
    if (stack.unusableSlots != null) {
      assertEquals(stack.unusableSlots.intValue(), unusable.size(), "listed slots without a usable token: " + unusable);
    }
    int session = login();
    try {
      privateIndex = privateIndexOf(session);
    } finally {
      assertEquals(0, Token.logout(0, session));
    }
    publicIndex = publicIndexOf();
  }

  /** The one listed slot whose token carries the label. */
  static int slotByLabel(String label) {
    List<Integer> matching = new ArrayList<>();
    for (int listed : Token.getTokens()) {
      Token token = new Token();
      if (token.getTokenInfo(0, listed) == 0 && token.label.trim().equals(label)) matching.add(listed);
    }
    assertEquals(1, matching.size(), "slots holding a token labelled " + label + ": " + matching);
    return matching.get(0);
  }

  /** Listed slots, besides ours, whose token cannot be described or has a blank label. */
  static List<Integer> unusableSlots(int ours) {
    List<Integer> found = new ArrayList<>();
    for (int listed : Token.getTokens()) {
      if (listed == ours) continue;
      Token token = new Token();
      if (token.getTokenInfo(0, listed) != 0 || token.label.isBlank()) found.add(listed);
    }
    return found;
  }

  /** A slot ID the module does not list. */
  static int unknownSlot() {
    int[] listed = Token.getTokens();
    int candidate = 0x7FFF0000;
    while (contains(listed, candidate)) candidate++;
    return candidate;
  }

  private static boolean contains(int[] values, int wanted) {
    return Arrays.stream(values).anyMatch(v -> v == wanted);
  }

  static int login() {
    long handle = Token.login(0, slot, stack.pin);
    assertTrue(handle >= 0 && handle <= 0xFFFFFFFFL, "login with the PIN gave " + handle);
    return (int) handle;
  }

  static byte[] signature(int session, int keyIndex) {
    return Token.sign(0, session, DigestInfos.sha256(MESSAGE), keyIndex);
  }

  static boolean verifies(byte[] signature) {
    return stack.verifies(MESSAGE, signature);
  }

  /** The index of the certificate's private key among the token's RSA private keys. */
  static int privateIndexOf(int session) {
    for (int index = 0; index < 20; index++) {
      byte[] signed = signature(session, index);
      if (signed == null) break;
      if (verifies(signed)) return index;
    }
    throw new AssertionError("no RSA private key on the token signs for the certificate's key");
  }

  /** The index of the RSA public key whose certificate getCert returns as the fixture's. */
  static int publicIndexOf() {
    for (int index = 0; index < 20; index++) {
      byte[] fetched = Token.getCert(0, slot, index);
      if (fetched != null && Arrays.equals(fetched, stack.certificate)) return index;
    }
    throw new AssertionError("getCert returns the certificate for no RSA public key index");
  }

  @Test
  @Order(1)
  void theTokensSlotIsListedPresentAndDescribed() {
    assertTrue(contains(Token.getTokens(), slot));
    assertEquals(0, Token.isTokenPresent(0, slot));
    Token token = new Token();
    assertEquals(0, token.getTokenInfo(0, slot));
    if (stack.readerName == null) {
      assertEquals(64, token.readerName.length(), "readerName '" + token.readerName + "'");
    } else {
      assertEquals(stack.readerName, token.readerName, "readerName, as this module reports it");
    }
    assertEquals(32, token.manufacturer.length(), "manufacturer '" + token.manufacturer + "'");
    assertEquals(16, token.serialNumber.length(), "serialNumber '" + token.serialNumber + "'");
    assertEquals(32, token.label.length(), "label '" + token.label + "'");
    assertEquals(stack.label, token.label.trim());
    assertEquals(-1, Token.isTokenPresent(0, unknownSlot()));
  }

  @Test
  @Order(2)
  void signVerifiesDecryptRecoversAndTheCertificateComesBack() throws GeneralSecurityException {
    int session = login();
    try {
      byte[] signed = signature(session, privateIndex);
      assertNotNull(signed, "sign");
      assertTrue(verifies(signed), "the signature verifies with the certificate's key");

      byte[] plaintext = new byte[100];
      new SecureRandom().nextBytes(plaintext);
      Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      cipher.init(Cipher.ENCRYPT_MODE, stack.publicKey);
      assertArrayEquals(plaintext, Token.decrypt(0, session, cipher.doFinal(plaintext), privateIndex), "decrypt");

      assertArrayEquals(stack.certificate, Token.getCert(0, slot, publicIndex), "getCert");
      // getCert opened and closed a session of its own; the held one still works.
      assertTrue(verifies(signature(session, privateIndex)), "sign after getCert");
    } finally {
      assertEquals(0, Token.logout(0, session), "logout");
    }
    assertNull(signature(session, privateIndex), "sign after logout");
    assertEquals(-1, Token.logout(0, session), "a second logout finds no session");
  }

  @Test
  @Order(3)
  void aRefusedPinGivesMinusOneAndTheRightPinStillWorks() {
    assertEquals(-1, Token.login(0, slot, BAD_PIN), "login with a bad PIN");
    int session = login();
    try {
      assertTrue(verifies(signature(session, privateIndex)));
    } finally {
      assertEquals(0, Token.logout(0, session));
    }
  }

  @Test
  @Order(4)
  void aSecondLoginIsRefusedAndTheFirstSessionKeepsWorking() {
    int session = login();
    try {
      assertEquals(-1, Token.login(0, slot, stack.pin), "a second login while logged in");
      assertEquals(-1, Token.login(0, slot, BAD_PIN), "a second login with a bad PIN");
      assertTrue(verifies(signature(session, privateIndex)), "sign in the first session");
    } finally {
      assertEquals(0, Token.logout(0, session));
    }
  }

  /**
   * A login on a slot that cannot open a session returns -1, and the module is not started again
   * behind the caller's back: on a module that accepts a second C_Initialize that would end the
   * held session and its login.
   */
  @Test
  @Order(5)
  void aLoginOnASlotWithoutAUsableTokenLeavesTheHeldSessionAndLaterLoginsWorking() {
    List<Integer> targets = new ArrayList<>(unusable);
    targets.add(unknownSlot());
    int session = login();
    try {
      for (int target : targets) {
        assertEquals(-1, Token.login(0, target, stack.pin), "login on slot " + Integer.toUnsignedString(target));
        assertTrue(
            verifies(signature(session, privateIndex)),
            "sign in the held session after a login on slot " + Integer.toUnsignedString(target));
      }
      assertEquals(-1, Token.login(0, slot, stack.pin), "the user is still logged in");
    } finally {
      assertEquals(0, Token.logout(0, session), "logout of the held session");
    }
    int again = login();
    assertTrue(verifies(signature(again, privateIndex)));
    assertEquals(0, Token.logout(0, again));
  }

  /**
   * getCert on a slot that cannot open a session takes the retry and its six-second wait, gives
   * null, and leaves the session on the token's slot alone: on a listed slot without a usable
   * token, or, where the stack lists none, on a slot ID it does not know.
   */
  @Test
  @Order(6)
  void getCertOnASlotWithoutAUsableTokenWaitsAndLeavesOtherSlotsAlone() {
    int target = unusable.isEmpty() ? unknownSlot() : unusable.get(0);
    int session = login();
    try {
      long start = System.nanoTime();
      assertNull(Token.getCert(0, target, 0), "getCert on slot " + Integer.toUnsignedString(target));
      long millis = (System.nanoTime() - start) / 1_000_000;
      assertTrue(millis >= 6000, "returned after " + millis + " ms, without the retry's wait");
      assertTrue(verifies(signature(session, privateIndex)), "sign in the session on the token's slot");
    } finally {
      assertEquals(0, Token.logout(0, session));
    }
  }

  /** Child main: two starts around logins that cannot open a session; results on stderr. */
  public static final class Starts {
    public static void main(String[] args) {
      long first = Token.initialize();
      int ours = slotByLabel(args[0]);
      List<Integer> targets = unusableSlots(ours);
      targets.add(unknownSlot());
      StringBuilder logins = new StringBuilder();
      for (int target : targets) logins.append(' ').append(Token.login(0, target, new byte[] {'0'}));
      long second = Token.initialize();
      System.err.println("initialize " + first + " " + second);
      System.err.println("logins" + logins);
    }
  }

  /**
   * The report comes with every start that ran C_Initialize successfully, and with nothing else:
   * not with a login that cannot open a session.
   */
  @Test
  @Order(7)
  void theReportIsPrintedByEachSuccessfulStartOnly() {
    ChildJvm.Result child = ChildJvm.run(Starts.class, stack.label);
    assertEquals(0, child.exitCode, child::toString);
    String[] lines = child.stderr.split("\n");
    assertEquals("initialize 0 " + stack.secondInitialize, lines[0], child::toString);
    assertTrue(lines[1].matches("logins( -1)+"), child::toString);
    int reports = child.stdout().split("cryptokiVersion\n", -1).length - 1;
    assertEquals(stack.secondInitialize == 0 ? 2 : 1, reports, child::toString);
  }

  /**
   * A second initialize with no session open: -1 on a conforming module, 0 on one that starts
   * afresh. Either way the flow works afterwards.
   */
  @Test
  @Order(8)
  void aSecondInitializeGivesTheStacksAnswerAndTheFlowWorksAfterIt() {
    assertEquals(stack.secondInitialize, Token.initialize(), "second initialize");
    int session = login();
    try {
      assertTrue(verifies(signature(session, privateIndex)));
      assertArrayEquals(stack.certificate, Token.getCert(0, slot, publicIndex));
    } finally {
      assertEquals(0, Token.logout(0, session));
    }
  }

  /**
   * A start while a session is logged in. A conforming module refuses it and the session goes on;
   * one that starts afresh ends the session, and then either takes a new login or (the p11-kit
   * proxy) refuses every later login of the process: the module underneath keeps the user logged
   * in through a session that no handle reaches any more.
   */
  @Test
  @Order(9)
  void aStartWhileLoggedInEndsTheSessionOnlyWhereTheStackStartsAfresh() {
    int session = login();
    long again = Token.initialize();
    assertEquals(stack.secondInitialize, again, "initialize while logged in");
    if (again != 0) {
      assertTrue(verifies(signature(session, privateIndex)), "the session outlives a refused start");
      assertEquals(0, Token.logout(0, session));
      return;
    }
    assertNull(signature(session, privateIndex), "the session ended with the fresh start");
    assertEquals(-1, Token.logout(0, session), "logout of the ended session");
    long later = Token.login(0, slot, stack.pin);
    if (stack.loginAfterRestart) {
      assertTrue(later >= 0, "login after the fresh start gave " + later);
      assertTrue(verifies(signature((int) later, privateIndex)));
      assertEquals(0, Token.logout(0, (int) later));
    } else {
      assertEquals(-1, later, "login after a fresh start that lost a logged-in session");
    }
  }
}
