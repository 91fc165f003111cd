package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Signature;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import qorvex.Token;
import qorvex.provider.KelvaneProvider;

/**
 * In a JVM of its own: the application starts the module and logs in through Token first; the
 * provider then works on another slot of the same module without starting it again, so the
 * application's session lives on, on a module that would end it on a second C_Initialize.
 */
class ProviderStartTest {
  private static final long APPLICATION_SLOT = 0x11;
  private static final long PROVIDER_SLOT = 0x22;
  private static final byte[] PIN = "1234".getBytes(StandardCharsets.US_ASCII);

  private static final long CKR_GENERAL_ERROR = 5;

  /**
   * The application's slot with a key, the provider's with a key and its certificate; returns
   * the handle of the provider's private key.
   */
  private static long makeSlots(Path directory) {
    FakeKeys keys = new FakeKeys(directory, "fake provider key");
    FakeModule.addSlot(APPLICATION_SLOT, true);
    FakeModule.addRsaPrivateKey(APPLICATION_SLOT, new byte[] {1});
    FakeModule.addSlot(PROVIDER_SLOT, true);
    long key = FakeModule.addRsaPrivateKey(PROVIDER_SLOT, new byte[] {1});
    FakeModule.setSignature(key, FakeKeys.PROOF, keys.sign("fake provider key", FakeKeys.PROOF));
    FakeModule.addRsaPublicKey(PROVIDER_SLOT, new byte[] {1});
    FakeModule.addCertificate(PROVIDER_SLOT, new byte[] {1}, keys.der("fake provider key"));
    // As on the p11-kit proxy: a second start would answer OK and end the application's session.
    FakeModule.acceptRepeatedInitialize(true);
    return key;
  }

  @Test
  void theProviderDoesNotStartTheModuleBehindTheApplication(@TempDir Path directory) throws Exception {
    long providerKey = makeSlots(directory);
    assertEquals(0, Token.initialize(), "the application's start");
    int session = (int) Token.login(0, (int) APPLICATION_SLOT, PIN);
    assertTrue(FakeModule.sessionOpen(Integer.toUnsignedLong(session)), "the application's session");
    providerWorksBesideTheApplication(providerKey, session, 1);
  }

  /**
   * In a JVM of its own, for a module that Token recorded no start of: the application's
   * initialize failed, and its login's recovery started the module.
   */
  @Test
  void theProviderDoesNotStartAModuleThatALoginStarted(@TempDir Path directory) {
    ChildJvm.Result child = ChildJvm.run(StartedByLogin.class, directory.toString());
    assertEquals(0, child.exitCode, child::toString);
  }

  /** Child main: the application's start fails, its login starts the module, then the provider works. */
  public static final class StartedByLogin {
    public static void main(String[] args) throws Exception {
      long providerKey = makeSlots(Path.of(args[0]));
      FakeModule.failCall("C_Initialize", CKR_GENERAL_ERROR, 1, 0);
      assertEquals(-1, Token.initialize(), "the application's start, refused");
      int session = (int) Token.login(0, (int) APPLICATION_SLOT, PIN);
      assertEquals(2, FakeModule.callCount("C_Initialize"), "the login's recovery did not start the module");
      assertFalse(Token.isStarted(), "a start recorded for the login's recovery: nothing to show here");
      assertTrue(FakeModule.sessionOpen(Integer.toUnsignedLong(session)), "the application's session");
      providerWorksBesideTheApplication(providerKey, session, 2);
    }
  }

  /**
   * The provider loads and signs on its slot with that slot's key, and leaves the application's
   * session working.
   */
  private static void providerWorksBesideTheApplication(long keyHandle, int session, int starts) throws Exception {
    KelvaneProvider provider = (KelvaneProvider) new KelvaneProvider().configure("slot=" + PROVIDER_SLOT);
    KeyStore store = KeyStore.getInstance("KELVANE", provider);
    store.load(null, "1234".toCharArray());
    PrivateKey providerKey = (PrivateKey) store.getKey("fake provider key", null);
    assertNotNull(providerKey);
    Signature signer = Signature.getInstance("SHA256withRSA", provider);
    signer.initSign(providerKey);
    byte[] message = {1};
    signer.update(message);
    assertArrayEquals(FakeModule.expectedSignature(keyHandle, DigestInfos.sha256(message)), signer.sign(),
        "the signature of the provider slot's key");

    assertEquals(starts, FakeModule.callCount("C_Initialize"), "only the application's starts");
    assertTrue(FakeModule.sessionOpen(Integer.toUnsignedLong(session)), "the application's session after the provider's work");
    assertNotNull(Token.sign(0, session, DigestInfos.sha256(new byte[] {2}), 0), "the application still signs");
    assertEquals(0, Token.logout(0, session));
  }
}
