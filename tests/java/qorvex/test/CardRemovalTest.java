package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.Signature;
import java.security.SignatureException;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import java.util.function.Supplier;
import javax.crypto.Cipher;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import qorvex.Token;
import qorvex.provider.KelvaneProvider;

/**
 * The virtual card taken out (its process stopped) while this JVM holds a login, and put back: no
 * call crashes or hangs, each gives its failure value while the card is out, the held session
 * fails cleanly afterwards and a new login works; through the provider, the error names the
 * removal and a new load works.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class CardRemovalTest {
  private static final byte[] MESSAGE = "card removal".getBytes(StandardCharsets.UTF_8);
  /** A call on a removed card: the module's answer, no reader time-out; getCert's wait is six seconds. */
  private static final long BOUND_MILLIS = 3_000;
  private static final long GET_CERT_BOUND_MILLIS = 6_000 + BOUND_MILLIS;

  private static int slot;
  private static PublicKey key0;
  private static byte[] cert0;

  @BeforeAll
  static void start() throws Exception {
    assertEquals(0, Token.initialize());
    slot = TokenFlowTest.slotByLabel(VirtualCard.LABEL);
    X509Certificate certificate = VirtualCard.CERTIFICATES.get(0);
    key0 = certificate.getPublicKey();
    cert0 = certificate.getEncoded();
  }

  @AfterEach
  void cardIsBackIn() {
    if (Arrays.stream(Token.getTokens()).noneMatch(listed -> listed == slot)) VirtualCard.insert();
  }

  private static int login() {
    long handle = Token.login(0, slot, VirtualCard.PIN.getBytes(StandardCharsets.UTF_8));
    assertTrue(handle >= 0, "login gave " + handle);
    return (int) handle;
  }

  /** Key index 0 of the card signs for certificate 0 (OpenSC lists the CAC keys in the card's order). */
  private static boolean signs(int session) {
    byte[] signature = Token.sign(0, session, DigestInfos.sha256(MESSAGE), 0);
    return signature != null && KeyOperationsTest.verifies("SHA256withRSA", key0, MESSAGE, signature);
  }

  private static void aNewLoginSigns() {
    int fresh = login();
    try {
      assertTrue(signs(fresh), "sign after a new login");
    } finally {
      assertEquals(0, Token.logout(0, fresh));
    }
  }

  private static byte[] ciphertext() throws GeneralSecurityException {
    Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    cipher.init(Cipher.ENCRYPT_MODE, key0);
    byte[] plaintext = new byte[32];
    new SecureRandom().nextBytes(plaintext);
    return cipher.doFinal(plaintext);
  }

  /** The call's result, once it has returned within the bound. */
  private static <T> T bounded(String what, long boundMillis, Supplier<T> call) {
    long start = System.nanoTime();
    T result = call.get();
    long millis = (System.nanoTime() - start) / 1_000_000;
    assertTrue(millis < boundMillis, what + " took " + millis + " ms with the card out");
    return result;
  }

  @Test
  @Order(1)
  void whileTheCardIsOutEveryCallFailsAndAfterReinsertionOnlyANewLoginWorks() throws GeneralSecurityException {
    int held = login();
    assertTrue(signs(held), "sign before the removal");
    byte[] ciphertext = ciphertext();

    VirtualCard.remove();
    assertNull(bounded("sign", BOUND_MILLIS, () -> Token.sign(0, held, DigestInfos.sha256(MESSAGE), 0)), "sign");
    assertNull(bounded("decrypt", BOUND_MILLIS, () -> Token.decrypt(0, held, ciphertext, 0)), "decrypt");
    assertFalse(Arrays.stream(bounded("getTokens", BOUND_MILLIS, Token::getTokens)).anyMatch(s -> s == slot),
        "getTokens lists the empty reader's slot");
    assertEquals(-1, bounded("isTokenPresent", BOUND_MILLIS, () -> Token.isTokenPresent(0, slot)), "isTokenPresent");
    assertEquals(-1L, (long) bounded("getTokenInfo", BOUND_MILLIS, () -> new Token().getTokenInfo(0, slot)),
        "getTokenInfo");
    assertEquals(-1L, (long) bounded("login", BOUND_MILLIS,
        () -> Token.login(0, slot, VirtualCard.PIN.getBytes(StandardCharsets.UTF_8))), "login");
    assertEquals(-1L, (long) bounded("initialize", BOUND_MILLIS, Token::initialize), "a second initialize");

    VirtualCard.insert();
    assertNull(Token.sign(0, held, DigestInfos.sha256(MESSAGE), 0), "sign in the session held across the removal");
    assertNull(Token.decrypt(0, held, ciphertext, 0), "decrypt in the held session");
    assertEquals(-1, Token.logout(0, held), "logout of the held session");
    aNewLoginSigns();
  }

  /**
   * The calls that end a session, or all of a slot's, while the card is out. OpenSC notices a
   * removal when the slot is asked for its state, and then drops the slot's sessions; until then it
   * serves the certificates it read earlier from memory. So the slot is asked first, as a caller
   * would.
   */
  @Test
  @Order(2)
  void logoutAndGetCertOnARemovedCardFail() {
    int held = login();
    VirtualCard.remove();
    assertEquals(-1, Token.isTokenPresent(0, slot), "isTokenPresent");
    assertEquals(-1, (int) bounded("logout", BOUND_MILLIS, () -> Token.logout(0, held)), "logout");
    assertNull(bounded("getCert", GET_CERT_BOUND_MILLIS, () -> Token.getCert(0, slot, 0)), "getCert");
    VirtualCard.insert();
    assertArrayEquals(cert0, Token.getCert(0, slot, 0), "getCert after reinsertion");
    aNewLoginSigns();
  }

  @Test
  @Order(3)
  void throughTheProviderARemovedCardSaysSoAndANewLoadWorks() throws Exception {
    Provider provider = new KelvaneProvider().configure("label=" + VirtualCard.LABEL);
    String alias = CardToolsTest.commonName(VirtualCard.CERTIFICATES.get(0));
    PrivateKey before = loadKey(provider, alias);
    assertTrue(signsWithProvider(provider, before), "the provider's signature before the removal");

    VirtualCard.remove();
    SignatureException removed = assertThrows(SignatureException.class, () -> signsWithProvider(provider, before));
    assertTrue(removed.getMessage().contains("is not present or unreachable (removed, or"), removed.getMessage());

    VirtualCard.insert();
    PrivateKey after = loadKey(provider, alias);
    assertTrue(signsWithProvider(provider, after), "the provider's signature after a new load");
  }

  private static PrivateKey loadKey(Provider provider, String alias) throws GeneralSecurityException, java.io.IOException {
    KeyStore store = KeyStore.getInstance("KELVANE", provider);
    store.load(null, VirtualCard.PIN.toCharArray());
    return (PrivateKey) store.getKey(alias, null);
  }

  private static boolean signsWithProvider(Provider provider, PrivateKey key) throws GeneralSecurityException {
    Signature signer = Signature.getInstance("SHA256withRSA", provider);
    signer.initSign(key);
    signer.update(MESSAGE);
    return KeyOperationsTest.verifies("SHA256withRSA", key0, MESSAGE, signer.sign());
  }
}
