package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.KeyStoreException;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.ProviderException;
import java.security.Security;
import java.security.Signature;
import java.security.SignatureException;
import java.security.UnrecoverableKeyException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import qorvex.provider.KelvaneProvider;

/**
 * The provider against the fake module, for what SoftHSM2 cannot show: how many token operations
 * a load and its pairing make, a key that refuses, a key past the first places, and a token taken
 * out and put back.
 */
class ProviderFakeModuleTest {
  private static final String PIN = "1234";
  private static final long CKR_KEY_FUNCTION_NOT_PERMITTED = 0x68;
  private static final long CKR_ENCRYPTED_DATA_INVALID = 0x40;
  private static final long CKR_SESSION_COUNT = 0xB1;
  /** The certificate reads of a load: public-key indexes 0 to 19. */
  private static final int KEY_INDEXES = 20;
  private static FakeKeys keys;
  /** Each test its own slot ID, so that no login of an earlier test is in the way. */
  private static long nextSlot = 0x51;
  private long slot;

  @BeforeAll
  static void makeKeys(@TempDir Path directory) {
    keys = new FakeKeys(directory, "fake alice", "fake bob", "fake carol", "fake ca", "fake stray");
    // Signature.getInstance without a provider finds the token keys' engine among the installed ones.
    Security.addProvider(new KelvaneProvider());
  }

  @AfterAll
  static void removeProvider() {
    Security.removeProvider("Kelvane");
  }

  // Not ProviderToken's: that class reads the SoftHSM2 fixture's settings, of which this JVM has none.
  private static byte[] utf8(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  @BeforeEach
  void emptyModule() {
    FakeModule.reset();
    slot = nextSlot++;
    FakeModule.addSlot(slot, true);
  }

  /** A private key whose proof signature is the named real key's. */
  private static long privateKey(long slot, int id, String name) {
    long handle = FakeModule.addRsaPrivateKey(slot, new byte[] {(byte) id});
    FakeModule.setSignature(handle, FakeKeys.PROOF, keys.sign(name, FakeKeys.PROOF));
    return handle;
  }

  /** A public key with the named certificate. */
  private static void certificate(long slot, int id, String name) {
    FakeModule.addRsaPublicKey(slot, new byte[] {(byte) id});
    FakeModule.addCertificate(slot, new byte[] {(byte) id}, keys.der(name));
  }

  private Provider provider() {
    return new KelvaneProvider().configure("slot=" + slot);
  }

  private static KeyStore load(Provider provider) throws GeneralSecurityException, IOException {
    KeyStore store = KeyStore.getInstance("KELVANE", provider);
    store.load(null, PIN.toCharArray());
    return store;
  }

  private static byte[] sign(PrivateKey key, byte[] message) throws GeneralSecurityException {
    Signature signer = Signature.getInstance("SHA256withRSA");
    signer.initSign(key);
    signer.update(message);
    return signer.sign();
  }

  /**
   * Private keys: stray (no certificate), bob, alice; certificates: alice, bob, ca (no private
   * key). Asking for bob proves keys 0 and 1 only; asking for everything tries every index.
   */
  @Test
  void pairingSignsOnlyAsFarAsTheQuestionNeeds() throws GeneralSecurityException, IOException {
    privateKey(slot, 9, "fake stray");
    long bob = privateKey(slot, 2, "fake bob");
    privateKey(slot, 1, "fake alice");
    certificate(slot, 1, "fake alice");
    certificate(slot, 2, "fake bob");
    certificate(slot, 3, "fake ca");
    FakeModule.clearLog();

    KeyStore store = load(provider());
    assertEquals(1, FakeModule.callCount("C_Login"));
    assertEquals(0, FakeModule.callCount("C_Sign"), "a load alone signs nothing");

    PrivateKey bobKey = (PrivateKey) store.getKey("fake bob", null);
    assertEquals(2, FakeModule.callCount("C_Sign"), "stray's and bob's proofs");

    byte[] message = utf8("signed with bob's key");
    assertArrayEquals(FakeModule.expectedSignature(bob, DigestInfos.sha256(message)), sign(bobKey, message),
        "the signature comes from bob's private key, index 1");

    List<String> kinds = new ArrayList<>();
    for (String alias : Collections.list(store.aliases())) kinds.add(alias + (store.isKeyEntry(alias) ? ": key" : ": certificate"));
    assertEquals(List.of("fake alice: key", "fake bob: key", "fake ca: certificate"), kinds);
    assertEquals(4, FakeModule.callCount("C_Sign"), "three proofs and one signature: the indexes without key sign nothing");
    assertEquals(1, FakeModule.callCount("C_Login"));
  }

  /** Once every certificate has its key, no further index is tried. */
  @Test
  void pairingStopsOnceEveryCertificateHasItsKey() throws GeneralSecurityException, IOException {
    privateKey(slot, 2, "fake bob");
    privateKey(slot, 1, "fake alice");
    certificate(slot, 1, "fake alice");
    certificate(slot, 2, "fake bob");
    KeyStore store = load(provider());
    FakeModule.clearLog();

    assertTrue(store.isKeyEntry("fake alice") && store.isKeyEntry("fake bob"));
    assertEquals(2, FakeModule.callCount("C_Sign"));
    assertEquals(2, FakeModule.callCount("C_FindObjectsInit"), "one key search per proof, none past the second key");
  }

  /** A refused proof (null) at index 0 is not the end; a key at index 19, the last reachable one, is found. */
  @Test
  void aNullFromSignIsNotTheEndAndTheTwentiethKeyIsReached() throws GeneralSecurityException, IOException {
    privateKey(slot, 3, "fake carol");
    for (int i = 0; i < 18; i++) FakeModule.addRsaPrivateKey(slot, new byte[] {(byte) (0x40 + i)});
    privateKey(slot, 1, "fake alice");
    privateKey(slot, 2, "fake bob");
    certificate(slot, 1, "fake alice");
    certificate(slot, 2, "fake bob");
    certificate(slot, 3, "fake carol");
    FakeModule.failCall("C_Sign", CKR_KEY_FUNCTION_NOT_PERMITTED, 1, 0);

    KeyStore store = load(provider());
    assertFalse(store.isKeyEntry("fake carol"), "carol's key refused its proof");
    assertTrue(store.isKeyEntry("fake alice"), "alice's key is index 19");
    assertFalse(store.isKeyEntry("fake bob"), "bob's key is index 20, past the 20 keys a search keeps");
  }

  /** Also with session handles wider than 32 bits, as OpenSC hands them out on 64-bit Linux. */
  @ParameterizedTest(name = "wide session handles: {0}")
  @ValueSource(booleans = {false, true})
  void aRemovedTokenGivesClearErrorsAndWorksAgainOnceBackAndReloaded(boolean wideHandles)
      throws GeneralSecurityException, IOException {
    FakeModule.handOutWideSessionHandles(wideHandles);
    long alice = privateKey(slot, 1, "fake alice");
    certificate(slot, 1, "fake alice");
    Provider provider = provider();
    KeyStore store = load(provider);
    PrivateKey before = (PrivateKey) store.getKey("fake alice", null);
    byte[] message = utf8("before and after");
    sign(before, message);
    String token = "token 'fake token' (slot " + slot + ")";

    FakeModule.removeToken(slot);
    SignatureException removed = assertThrows(SignatureException.class, () -> sign(before, message));
    assertTrue(removed.getMessage().contains("key 'fake alice'") && removed.getMessage().contains(token + " is not present or unreachable"),
        removed.getMessage());
    IOException absent = assertThrows(IOException.class, () -> load(provider));
    assertTrue(absent.getMessage().contains("no token in slot " + slot), absent.getMessage());

    FakeModule.insertToken(slot);
    KeyStore again = load(provider);
    PrivateKey after = (PrivateKey) again.getKey("fake alice", null);
    assertArrayEquals(FakeModule.expectedSignature(alice, DigestInfos.sha256(message)), sign(after, message));
    SignatureException ended = assertThrows(SignatureException.class, () -> sign(before, message));
    assertTrue(ended.getMessage().contains("its login has ended"), ended.getMessage());

    // Out and back between two loads, unseen: the held session is gone, and the load logs in afresh.
    FakeModule.removeToken(slot);
    FakeModule.insertToken(slot);
    FakeModule.clearLog();
    KeyStore unseen = load(provider);
    assertEquals(1, FakeModule.callCount("C_Login"), "a new login after the held session signed nothing");
    assertArrayEquals(FakeModule.expectedSignature(alice, DigestInfos.sha256(message)),
        sign((PrivateKey) unseen.getKey("fake alice", null), message));
  }

  /** Pairing that meets a removed token: getEntry says so in a KeyStoreException, isKeyEntry (no checked exception) in a ProviderException. */
  @Test
  void pairingOnARemovedTokenSaysSo() throws GeneralSecurityException, IOException {
    privateKey(slot, 1, "fake alice");
    certificate(slot, 1, "fake alice");
    KeyStore store = load(provider());
    FakeModule.removeToken(slot);
    String removed = "token 'fake token' (slot " + slot + ") is not present or unreachable (removed, or a remote"
        + " token's server gone): insert it or bring the server back, and load the key store again";
    KeyStoreException entry = assertThrows(KeyStoreException.class, () -> store.getEntry("fake alice", null));
    assertEquals(removed, entry.getMessage());
    ProviderException key = assertThrows(ProviderException.class, () -> store.isKeyEntry("fake alice"));
    // The first question ended the login.
    assertEquals("token 'fake token' (slot " + slot + ") was logged out (reloaded with another PIN, removed or"
        + " unreachable): load the key store again", key.getMessage());
  }

  @Test
  void aRefusedSignatureNamesTheKeyAndTheToken() throws GeneralSecurityException, IOException {
    privateKey(slot, 1, "fake alice");
    certificate(slot, 1, "fake alice");
    KeyStore store = load(provider());
    PrivateKey alice = (PrivateKey) store.getKey("fake alice", null);
    FakeModule.failCall("C_Sign", CKR_KEY_FUNCTION_NOT_PERMITTED, 1, 0);
    SignatureException refused = assertThrows(SignatureException.class, () -> sign(alice, new byte[1]));
    assertEquals("token 'fake token' (slot " + slot + ") refused to sign with key 'fake alice' (private key index 0);"
        + " the module's answer is in the line the library printed on standard output", refused.getMessage());
  }

  /**
   * A refused decrypt (here a ciphertext not made for the key) says nothing about the session: a
   * second key store loaded with the same PIN shares the login, and the first one's keys work on.
   */
  @Test
  void aRefusedDecryptLeavesTheSharedLoginToTheOtherKeyStores() throws GeneralSecurityException, IOException {
    long alice = privateKey(slot, 1, "fake alice");
    certificate(slot, 1, "fake alice");
    Provider provider = provider();
    PrivateKey first = (PrivateKey) load(provider).getKey("fake alice", null);
    FakeModule.failCall("C_Decrypt", CKR_ENCRYPTED_DATA_INVALID, 1, 0);
    Cipher decrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding", provider);
    decrypt.init(Cipher.DECRYPT_MODE, first);
    BadPaddingException refused = assertThrows(BadPaddingException.class, () -> decrypt.doFinal(new byte[256]));
    assertTrue(refused.getMessage().contains("could not decrypt") && refused.getMessage().contains("key 'fake alice'"),
        refused.getMessage());

    FakeModule.clearLog();
    KeyStore second = load(provider);
    assertEquals(0, FakeModule.callCount("C_Logout"), "the held login was ended");
    assertEquals(0, FakeModule.callCount("C_Login"), "the second load logged in again");
    byte[] message = utf8("signed after a refused decrypt");
    byte[] expected = FakeModule.expectedSignature(alice, DigestInfos.sha256(message));
    assertArrayEquals(expected, sign(first, message), "the first key store's key");
    assertArrayEquals(expected, sign((PrivateKey) second.getKey("fake alice", null), message), "the second's");
  }

  /**
   * login gives -1 both when the token refused the PIN and when no session could be opened, before
   * any PIN was sent. A load that read a certificate has seen the slot open sessions and says the
   * login was refused; one that could read none must not claim a refused PIN.
   */
  @ParameterizedTest(name = "certificate on the token: {0}")
  @ValueSource(booleans = {true, false})
  void aFailedLoginSaysThatThePinWasRefusedOnlyWhenItReachedTheToken(boolean withCertificate) {
    privateKey(slot, 1, "fake alice");
    if (withCertificate) certificate(slot, 1, "fake alice");
    String token = "token 'fake token' (slot " + slot + ")";
    // The certificate reads open their sessions; then the wrong PIN, or no session at all for the login.
    if (!withCertificate) FakeModule.failCall("C_OpenSession", CKR_SESSION_COUNT, 2, KEY_INDEXES);
    FakeModule.clearLog();
    KeyStore store;
    try {
      store = KeyStore.getInstance("KELVANE", provider());
    } catch (KeyStoreException e) {
      throw new AssertionError(e);
    }
    IOException failed = assertThrows(IOException.class, () -> store.load(null, (withCertificate ? "0000" : PIN).toCharArray()));
    if (withCertificate) {
      assertEquals(1, FakeModule.callCount("C_Login"));
      assertTrue(failed.getMessage().startsWith(token + " refused the login: the PIN is wrong"), failed.getMessage());
      assertTrue(failed.getCause() instanceof UnrecoverableKeyException);
    } else {
      assertEquals(0, FakeModule.callCount("C_Login"), "no PIN was sent");
      assertEquals(token + " gave no login: no session could be opened on it (and then no PIN was tried), or it"
          + " refused the PIN (wrong or locked), or its user is already logged in through another session of this"
          + " process", failed.getMessage());
      assertFalse(failed.getCause() instanceof UnrecoverableKeyException);
    }
  }
}
