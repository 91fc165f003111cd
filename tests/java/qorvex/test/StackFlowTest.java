package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.PublicKey;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import javax.crypto.Cipher;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import qorvex.Token;

/**
 * The whole order of use through Token, on whatever module the fixture put behind the fixed
 * name: its fixture.env names the token (KELVANE_TEST_LABEL, KELVANE_TEST_SLOT), the PIN and the
 * certificate of key k0 (KELVANE_CERT0). The slot is found by its label among getTokens' slots,
 * and k0's index by signing with every index.
 */
class StackFlowTest {
  private static int slot;
  private static byte[] pin;
  private static byte[] cert0;
  private static PublicKey key0;
  private final List<Integer> held = new ArrayList<>();

  private static String fixture(String name) {
    String value = System.getenv(name);
    assertNotNull(value, name + " is not set: the module's fixture.env was not read");
    return value;
  }

  @BeforeAll
  static void start() throws Exception {
    pin = fixture("KELVANE_TEST_PIN").getBytes(StandardCharsets.UTF_8);
    cert0 = Files.readAllBytes(Path.of(fixture("KELVANE_CERT0")));
    key0 = CertificateFactory.getInstance("X.509").generateCertificate(new ByteArrayInputStream(cert0)).getPublicKey();
    assertEquals(0, Token.initialize(), "initialize");
    slot = slotLabelled(fixture("KELVANE_TEST_LABEL"));
    assertEquals(Integer.parseUnsignedInt(fixture("KELVANE_TEST_SLOT")), slot, "the labelled token's slot");
  }

  private static int slotLabelled(String label) {
    int[] slots = Token.getTokens();
    List<String> seen = new ArrayList<>();
    for (int candidate : slots) {
      Token token = new Token();
      if (token.getTokenInfo(0, candidate) == 0) {
        if (token.label.strip().equals(label)) return candidate;
        seen.add(Integer.toUnsignedString(candidate) + ": " + token.label.strip());
      }
    }
    throw new AssertionError("no slot of " + Arrays.toString(slots) + " holds token " + label + ": " + seen);
  }

  private int login() {
    long handle = Token.login(0, slot, pin);
    assertTrue(handle >= 0 && handle <= 0xFFFFFFFFL, "login with the good PIN gave " + handle);
    held.add((int) handle);
    return (int) handle;
  }

  private void logout(int session) {
    assertEquals(0, Token.logout(0, session), "logout");
    held.remove(Integer.valueOf(session));
  }

  @AfterEach
  void closeWhatIsLeft() {
    for (int session : held) Token.logout(0, session);
    held.clear();
  }

  private static byte[] sha256DigestInfo(byte[] message) throws Exception {
    byte[] prefix = {
      0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, (byte) 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05,
      0x00, 0x04, 0x20
    };
    byte[] digest = java.security.MessageDigest.getInstance("SHA-256").digest(message);
    byte[] info = Arrays.copyOf(prefix, prefix.length + digest.length);
    System.arraycopy(digest, 0, info, prefix.length, digest.length);
    return info;
  }

  private static boolean signedByKey0(byte[] message, byte[] signature) throws Exception {
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(key0);
    verifier.update(message);
    return verifier.verify(signature);
  }

  /** The index of k0 among the private keys: the one index whose signature verifies. */
  private static int key0Index(int session, String when) throws Exception {
    byte[] message = ("signed through the module stack, " + when).getBytes(StandardCharsets.UTF_8);
    List<Integer> verified = new ArrayList<>();
    for (int index = 0; index < 4; index++) {
      byte[] signature = Token.sign(0, session, sha256DigestInfo(message), index);
      if (signature == null) continue;
      assertEquals(256, signature.length, "an RSA-2048 signature, index " + index + ", " + when);
      if (signedByKey0(message, signature)) verified.add(index);
    }
    assertEquals(1, verified.size(), "indexes whose signature verifies with the certificate, " + when);
    return verified.get(0);
  }

  @Test
  void theWholeOrderOfUse() throws Exception {
    assertEquals(0, Token.isTokenPresent(0, slot), "isTokenPresent");
    Token token = new Token();
    assertEquals(0, token.getTokenInfo(0, slot), "getTokenInfo");
    // Blank-padded by the standard; opencryptoki ends its slot description with a zero byte.
    assertTrue(token.readerName.length() <= 64 && !token.readerName.isBlank(), "readerName " + token.readerName);
    assertEquals(32, token.manufacturer.length(), "manufacturer, blank-padded");
    assertEquals(16, token.serialNumber.length(), "serialNumber, blank-padded");
    assertEquals(32, token.label.length(), "label, blank-padded");

    int session = login();
    int k0 = key0Index(session, "first session");

    byte[] plaintext = "a 32-byte secret for key zero...".getBytes(StandardCharsets.US_ASCII);
    Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    cipher.init(Cipher.ENCRYPT_MODE, key0);
    byte[] ciphertext = cipher.doFinal(plaintext);
    assertArrayEquals(plaintext, Token.decrypt(0, session, ciphertext, k0), "decrypt with k0");

    assertEquals(List.of(cert0.length), certificateLengths(), "getCert by public-key index, during the login");
    logout(session);
    assertNull(Token.sign(0, session, sha256DigestInfo(plaintext), k0), "sign after logout");
    assertEquals(-1, Token.logout(0, session), "a second logout");
    assertEquals(List.of(cert0.length), certificateLengths(), "getCert by public-key index, without a login");
  }

  /** The lengths of the certificates getCert gives for public-key indexes 0 to 2, each cert0. */
  private static List<Integer> certificateLengths() {
    List<Integer> lengths = new ArrayList<>();
    for (int index = 0; index < 3; index++) {
      byte[] certificate = Token.getCert(0, slot, index);
      if (certificate == null) continue;
      assertArrayEquals(cert0, certificate, "getCert(0, slot, " + index + ")");
      lengths.add(certificate.length);
    }
    return lengths;
  }

  @Test
  void aWrongPinIsRefusedAndTheGoodOneStillWorks() throws Exception {
    byte[] wrong = Arrays.copyOf(pin, pin.length + 1);
    wrong[pin.length] = '9';
    assertEquals(-1, Token.login(0, slot, wrong), "login with a wrong PIN");
    int session = login();
    key0Index(session, "after the wrong PIN");
    logout(session);
  }

  @Test
  void aSecondLoginWhileTheUserIsLoggedInIsRefusedAndTheFirstSessionLives() throws Exception {
    int session = login();
    assertEquals(-1, Token.login(0, slot, pin), "a second login while logged in");
    key0Index(session, "after the second login");
    logout(session);
  }

  @Test
  void aSlotWithoutTokenAnswersWithFailuresAndLeavesTheHeldSessionAlone() throws Exception {
    int[] slots = Token.getTokens();
    int empty = 0x7FFF0000;
    while (contains(slots, empty)) empty++;
    int session = login();

    Token token = new Token();
    assertEquals(-1, Token.isTokenPresent(0, empty), "isTokenPresent");
    assertEquals(-1, token.getTokenInfo(0, empty), "getTokenInfo");
    assertNull(token.label, "getTokenInfo set no field it could not read");
    assertEquals(-1, Token.login(0, empty, pin), "login");
    long start = System.nanoTime();
    assertNull(Token.getCert(0, empty, 0), "getCert");
    assertTrue(System.nanoTime() - start >= 5_900_000_000L, "getCert waits six seconds before its retry");

    key0Index(session, "after the calls on the empty slot");
    logout(session);
  }

  private static boolean contains(int[] values, int wanted) {
    for (int value : values) if (value == wanted) return true;
    return false;
  }
}
