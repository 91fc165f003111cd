package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Signature;
import java.security.SignatureException;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import qorvex.Token;
import qorvex.provider.KelvaneProvider;

/**
 * A key store load on a module that lists no token at all, as p11-kit's RPC client does once its
 * connection to the server is lost: the load starts the module again where the module takes a
 * second start, and every session of the process, the application's own through Token too, is
 * over afterwards.
 */
class ProviderReconnectTest {
  private static final String PIN = "1234";
  /** What the RPC client answers while it has no connection. */
  private static final long CKR_DEVICE_ERROR = 0x30;
  private static FakeKeys keys;
  /** Each test its own slots, so that no login of an earlier test is in the way. */
  private static long nextSlot = 0x71;
  private long slot;
  private long applicationSlot;
  private long key;

  @BeforeAll
  static void makeKeys(@TempDir Path directory) {
    keys = new FakeKeys(directory, "fake alice");
  }

  @BeforeEach
  void tokenWithOneKey() {
    FakeModule.reset();
    slot = nextSlot++;
    applicationSlot = nextSlot++;
    FakeModule.addSlot(slot, true);
    FakeModule.addSlot(applicationSlot, true);
    key = FakeModule.addRsaPrivateKey(slot, new byte[] {1});
    FakeModule.setSignature(key, FakeKeys.PROOF, keys.sign("fake alice", FakeKeys.PROOF));
    FakeModule.addRsaPublicKey(slot, new byte[] {1});
    FakeModule.addCertificate(slot, new byte[] {1}, keys.der("fake alice"));
  }

  private KeyStore load(Provider provider) throws GeneralSecurityException, IOException {
    KeyStore store = KeyStore.getInstance("KELVANE", provider);
    store.load(null, PIN.toCharArray());
    return store;
  }

  private byte[] sign(KeyStore store, byte[] message) throws GeneralSecurityException {
    Signature signer = Signature.getInstance("SHA256withRSA", store.getProvider());
    signer.initSign((PrivateKey) store.getKey("fake alice", null));
    signer.update(message);
    return signer.sign();
  }

  /**
   * The module's answers fail once, as on a lost connection: the next C_GetSlotList, that of the
   * load's search for the token, and the next C_GetSlotInfo, the presence check of its slot.
   */
  private static void loseTheConnectionOnce() {
    FakeModule.failCall("C_GetSlotList", CKR_DEVICE_ERROR, 1, 0);
    FakeModule.failCall("C_GetSlotInfo", CKR_DEVICE_ERROR, 1, 0);
  }

  @Test
  void aLoadThatFindsNoTokenStartsTheModuleAgainAndLogsInAfresh() throws GeneralSecurityException, IOException {
    FakeModule.acceptRepeatedInitialize(true);
    Provider provider = new KelvaneProvider().configure("slot=" + slot);
    KeyStore before = load(provider);
    byte[] message = "before and after the reconnect".getBytes(StandardCharsets.UTF_8);
    byte[] expected = FakeModule.expectedSignature(key, DigestInfos.sha256(message));
    assertArrayEquals(expected, sign(before, message));
    long application = Token.login(0, (int) applicationSlot, PIN.getBytes(StandardCharsets.UTF_8));
    assertTrue(application >= 0, "the application's own login on another slot");

    loseTheConnectionOnce();
    FakeModule.clearLog();
    KeyStore after = load(provider);
    assertEquals(1, FakeModule.callCount("C_Initialize"), "the load started the module once more");
    assertEquals(1, FakeModule.callCount("C_Login"), "and logged in afresh");
    assertArrayEquals(expected, sign(after, message));

    SignatureException ended = assertThrows(SignatureException.class, () -> sign(before, message));
    assertTrue(ended.getMessage().contains("its login has ended"), ended.getMessage());
    assertNull(Token.sign(0, (int) application, DigestInfos.sha256(message), 0),
        "the new start ended the application's session too");
    assertEquals(1, FakeModule.openSessionCount(), "only the provider's new session is open");
  }

  /** A module that refuses a second start: the load fails and says so, and the held login goes on. */
  @Test
  void onAModuleThatRefusesASecondStartTheLoadSaysTheTokenIsUnreachable() throws GeneralSecurityException, IOException {
    Provider provider = new KelvaneProvider().configure("slot=" + slot);
    KeyStore before = load(provider);
    byte[] message = "the held login goes on".getBytes(StandardCharsets.UTF_8);

    loseTheConnectionOnce();
    FakeModule.clearLog();
    IOException unreachable = assertThrows(IOException.class, () -> load(provider));
    assertTrue(unreachable.getMessage().contains("unreachable"), unreachable.getMessage());
    assertEquals(1, FakeModule.callCount("C_Initialize"), "one attempt to start again, refused");
    assertArrayEquals(FakeModule.expectedSignature(key, DigestInfos.sha256(message)), sign(before, message));
  }
}
