package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyFactory;
import java.security.PublicKey;
import java.security.cert.X509Certificate;
import java.security.spec.RSAPublicKeySpec;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.extension.AfterEachCallback;
import org.junit.jupiter.api.extension.BeforeAllCallback;
import org.junit.jupiter.api.extension.ExtensionContext;
import qorvex.Token;

/**
 * The fixture's SoftHSM2 token as the tests use it: its slot and PIN from fixture.env, the module
 * started once per JVM, the keys' public halves, and the check that no test leaves a session open.
 */
final class SoftHsm {
  static final int SLOT = Fixture.slotSetting("KELVANE_TEST_SLOT");
  static final byte[] PIN = Fixture.setting("KELVANE_TEST_PIN").getBytes(StandardCharsets.UTF_8);
  static final String LABEL = Fixture.setting("KELVANE_TEST_LABEL");
  static final byte[] CERT0 = Fixture.fileSetting("KELVANE_CERT0");
  static final byte[] K0_ID = {1};
  static final byte[] K1_ID = {2};
  /** Bytes of an RSA-2048 signature or ciphertext. */
  static final int MODULUS_BYTES = 256;

  private static boolean started;

  private SoftHsm() {}

  /**
   * For a test class on the token in its own JVM: the module started before its tests, and no
   * session left open after each ({@code @ExtendWith(SoftHsm.Started.class)}). It runs before the
   * class's own {@code @BeforeAll} and after its own {@code @AfterEach} methods.
   */
  static final class Started implements BeforeAllCallback, AfterEachCallback {
    @Override
    public void beforeAll(ExtensionContext context) {
      start();
    }

    @Override
    public void afterEach(ExtensionContext context) {
      assertNoSessionLeft();
    }
  }

  /** The PIN as text, as the tool takes it from a file or a variable. */
  static String pinText() {
    return new String(PIN, StandardCharsets.UTF_8);
  }

  /** The slot ID as the tool shows and takes it: unsigned. */
  static String slotText() {
    return Integer.toUnsignedString(SLOT);
  }

  /** The directory holding the fixture's OmbrelPKCS11.dll, a link to SoftHSM2. */
  static Path moduleDir() {
    return Path.of(Fixture.setting("KELVANE_MODULE_DIR"));
  }

  /** cert0.der, the certificate of k0. */
  static X509Certificate cert0() {
    return Fixture.certificate(CERT0, "the fixture's cert0.der");
  }

  /**
   * Binds the library to SoftHSM2 once per JVM. Another class of the JVM may have started it
   * already (a second initialize then gives -1); the token's slot must answer either way.
   */
  static synchronized void start() {
    if (!started) {
      long result = Token.initialize();
      assertEquals(0, Token.isTokenPresent(0, SLOT), "the token's slot, after initialize gave " + result);
      started = true;
    }
  }

  /** Logs in with the fixture's PIN; the session handle narrowed to int. */
  static int login() {
    long handle = Token.login(0, SLOT, PIN);
    assertTrue(handle >= 0 && handle <= 0xFFFFFFFFL, "login with the good PIN gave " + handle);
    return (int) handle;
  }

  /** Sessions open in this process, as the module counts them. */
  static List<Long> openSessions() {
    long[] open = SoftHsmProbe.openSessions(Integer.toUnsignedLong(SLOT));
    assertNotNull(open, "the probe could not open a session on the token's slot");
    List<Long> list = new ArrayList<>();
    for (long session : open) list.add(session);
    return list;
  }

  /**
   * Fails when a session is still open, after closing it so that the tests after this one start
   * from a token with no session and no login.
   */
  static void assertNoSessionLeft() {
    List<Long> left = openSessions();
    for (long session : left) SoftHsmProbe.closeSession(session);
    assertEquals(List.of(), left, "sessions still open after the test");
  }

  /** A slot ID that the module does not list. */
  static int unknownSlot() {
    long[] slots = SoftHsmProbe.slotList();
    assertNotNull(slots, "the module cannot list its slots");
    long candidate = 0x7FFF0000L;
    while (contains(slots, candidate)) candidate++;
    return (int) candidate;
  }

  static boolean contains(long[] values, long wanted) {
    return Arrays.stream(values).anyMatch(v -> v == wanted);
  }

  static PublicKey k0PublicKey() {
    return cert0().getPublicKey();
  }

  /** k1 has no certificate: its public key as the module holds it. */
  static PublicKey k1PublicKey() {
    byte[][] parts = SoftHsmProbe.rsaPublicKey(Integer.toUnsignedLong(SLOT), K1_ID);
    assertNotNull(parts, "the module holds no public key with CKA_ID 02");
    try {
      return KeyFactory.getInstance("RSA")
          .generatePublic(new RSAPublicKeySpec(new BigInteger(1, parts[0]), new BigInteger(1, parts[1])));
    } catch (GeneralSecurityException e) {
      throw new AssertionError("k1's public key does not make an RSA key", e);
    }
  }

  /** n bytes 1, 2, 3, ...: no zero byte, so no padding scheme can take any of them for its end. */
  static byte[] counting(int n) {
    byte[] bytes = new byte[n];
    for (int i = 0; i < n; i++) bytes[i] = (byte) (i % 255 + 1);
    return bytes;
  }

  static String describe(Object value) {
    if (value == null) return "null";
    if (value instanceof byte[]) return "byte[" + ((byte[]) value).length + "]";
    if (value instanceof int[]) return "int[]" + Arrays.toString((int[]) value);
    return value.toString();
  }
}
