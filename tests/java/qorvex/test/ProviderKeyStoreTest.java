package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.sun.management.HotSpotDiagnosticMXBean;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.InvalidKeyException;
import java.security.InvalidParameterException;
import java.security.Key;
import java.security.KeyPairGenerator;
import java.security.KeyStore;
import java.security.KeyStoreException;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.PublicKey;
import java.security.Security;
import java.security.Signature;
import java.security.SignatureException;
import java.security.UnrecoverableKeyException;
import java.security.cert.Certificate;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAKey;
import java.security.interfaces.RSAPublicKey;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashSet;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.Set;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import qorvex.Token;
import qorvex.provider.KelvaneProvider;

/**
 * The provider's key store, signatures and cipher on the provider token, in a process whose
 * application started the module itself first; and what the provider leaves in the JVM's heap of
 * the secrets that pass through it.
 */
class ProviderKeyStoreTest {
  private static Provider provider;
  private static KeyStore store;

  @BeforeAll
  static void setUp() {
    // The application starts the module; the provider must carry on with it, not start it again.
    // Another class of this JVM may have started it already.
    assertTrue(Token.isStarted() || Token.initialize() == 0, "the application's own initialize");
    provider = ProviderToken.provider();
    Security.addProvider(provider);
    store = ProviderToken.load(provider, ProviderToken.PIN);
  }

  @AfterAll
  static void tearDown() {
    Security.removeProvider(provider.getName());
  }

  private static PrivateKey key(String alias) throws GeneralSecurityException {
    Key key = store.getKey(alias, null);
    assertNotNull(key, alias + " has no key");
    return (PrivateKey) key;
  }

  @Test
  void everyCertificateIsAnEntryUnderItsNameAndOnlyProvenKeysAreKeyEntries() throws GeneralSecurityException {
    Map<String, String> files = ProviderToken.aliasFiles();
    assertEquals(files.keySet(), new HashSet<>(Collections.list(store.aliases())));
    assertEquals(5, store.size());
    Set<String> keyEntries = Set.of(ProviderToken.ALICE, ProviderToken.BOB, ProviderToken.twinAlias("twin"));
    List<String> wrong = new ArrayList<>();
    for (Map.Entry<String, String> alias : files.entrySet()) {
      boolean key = keyEntries.contains(alias.getKey());
      if (!store.getCertificate(alias.getKey()).equals(ProviderToken.certificate(alias.getValue()))) {
        wrong.add(alias.getKey() + ": another certificate");
      }
      if (store.isKeyEntry(alias.getKey()) != key) wrong.add(alias.getKey() + ": isKeyEntry " + !key);
      if (store.isCertificateEntry(alias.getKey()) == key) wrong.add(alias.getKey() + ": isCertificateEntry " + key);
      Class<? extends KeyStore.Entry> kind = key ? KeyStore.PrivateKeyEntry.class : KeyStore.TrustedCertificateEntry.class;
      if (!store.entryInstanceOf(alias.getKey(), kind)) wrong.add(alias.getKey() + ": not a " + kind.getSimpleName());
      KeyStore.Entry entry = store.getEntry(alias.getKey(), new KeyStore.PasswordProtection(ProviderToken.PIN.toCharArray()));
      if (!kind.isInstance(entry)) wrong.add(alias.getKey() + ": getEntry gave " + entry.getClass().getSimpleName());
      if (store.getCreationDate(alias.getKey()) == null) wrong.add(alias.getKey() + ": no creation date");
      if (!alias.getKey().equals(store.getCertificateAlias(ProviderToken.certificate(alias.getValue())))) {
        wrong.add(alias.getKey() + ": getCertificateAlias");
      }
    }
    assertEquals(List.of(), wrong);
    assertNull(store.getKey("no such alias", null));
    assertNull(store.getCertificate("no such alias"));
  }

  /** Each key signs what its own certificate verifies, whatever the order of keys and certificates. */
  @Test
  void eachKeyEntrySignsForItsOwnCertificate() throws GeneralSecurityException {
    byte[] message = ProviderToken.utf8("signed by the key of each alias");
    List<String> wrong = new ArrayList<>();
    for (String alias : List.of(ProviderToken.ALICE, ProviderToken.BOB, ProviderToken.twinAlias("twin"))) {
      Signature signer = Signature.getInstance("SHA256withRSA");
      signer.initSign(key(alias));
      signer.update(message);
      byte[] signature = signer.sign();
      if (signer.getProvider() != provider) wrong.add(alias + ": signed by " + signer.getProvider().getName());
      for (Map.Entry<String, String> other : ProviderToken.aliasFiles().entrySet()) {
        PublicKey certified = ProviderToken.certificate(other.getValue()).getPublicKey();
        boolean verifies = KeyOperationsTest.verifies("SHA256withRSA", certified, message, signature);
        if (verifies != other.getKey().equals(alias)) wrong.add(alias + " against " + other.getKey() + ": " + verifies);
      }
      if (KeyOperationsTest.verifies("SHA256withRSA", ProviderToken.plainPublicKey(), message, signature)) {
        wrong.add(alias + ": plain's key");
      }
    }
    assertEquals(List.of(), wrong);
  }

  @Test
  void everySignatureAlgorithmMakesWhatTheJdkVerifies() throws GeneralSecurityException {
    PrivateKey alice = key(ProviderToken.ALICE);
    PublicKey public_ = ProviderToken.certificate("alice").getPublicKey();
    byte[] message = ProviderToken.utf8("one message, six algorithms");
    byte[] digestInfo = DigestInfos.sha256(message);
    List<String> wrong = new ArrayList<>();
    for (String algorithm : List.of("SHA1withRSA", "SHA224withRSA", "SHA256withRSA", "SHA384withRSA", "SHA512withRSA", "NONEwithRSA")) {
      byte[] input = algorithm.equals("NONEwithRSA") ? digestInfo : message;
      Signature signer = Signature.getInstance(algorithm, provider);
      signer.initSign(alice);
      signer.update(input);
      byte[] signature = signer.sign();
      if (signature.length != 256 || !KeyOperationsTest.verifies(algorithm, public_, input, signature)) wrong.add(algorithm);
      // Verification with the provider's own engine goes to a JDK provider.
      Signature verifier = Signature.getInstance(algorithm, provider);
      verifier.initVerify(public_);
      verifier.update(input);
      if (!verifier.verify(signature)) wrong.add(algorithm + " verified through Kelvane");
    }
    assertEquals(List.of(), wrong);
    // The same DigestInfo through NONEwithRSA and through SHA256withRSA: PKCS #1 v1.5 is deterministic.
    Signature none = Signature.getInstance("NONEwithRSA", provider);
    none.initSign(alice);
    none.update(digestInfo);
    Signature sha256 = Signature.getInstance("SHA256withRSA", provider);
    sha256.initSign(alice);
    sha256.update(message);
    assertArrayEquals(sha256.sign(), none.sign());
  }

  @Test
  void theKeysAreRsaKeysWithTheCertificatesModulus() throws GeneralSecurityException {
    PrivateKey bob = key(ProviderToken.BOB);
    assertEquals("RSA", bob.getAlgorithm());
    assertNull(bob.getEncoded());
    assertEquals(((RSAPublicKey) ProviderToken.certificate("bob").getPublicKey()).getModulus(), ((RSAKey) bob).getModulus());
  }

  @Test
  void decryptionGivesBackWhatTheJdkEncryptedForTheCertificate() throws GeneralSecurityException {
    List<String> wrong = new ArrayList<>();
    for (String alias : List.of(ProviderToken.ALICE, ProviderToken.BOB)) {
      Certificate certificate = store.getCertificate(alias);
      for (int length : new int[] {0, 32, 245}) {
        byte[] plaintext = new byte[length];
        Arrays.fill(plaintext, (byte) (length + 1));
        Cipher encrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding");
        encrypt.init(Cipher.ENCRYPT_MODE, certificate.getPublicKey());
        byte[] ciphertext = encrypt.doFinal(plaintext);
        if (encrypt.getProvider() == provider) wrong.add("encrypted by Kelvane");
        Cipher decrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding");
        decrypt.init(Cipher.DECRYPT_MODE, key(alias));
        if (!Arrays.equals(plaintext, decrypt.doFinal(ciphertext))) wrong.add(alias + ", " + length + " bytes");
        if (decrypt.getProvider() != provider) wrong.add("decrypted by " + decrypt.getProvider().getName());
      }
    }
    assertEquals(List.of(), wrong);
  }

  @Test
  void refusedOperationsNameTheKeyAndTheToken() throws GeneralSecurityException {
    // Ciphertext for bob's key given to alice's: the token cannot decrypt it.
    Cipher encrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    encrypt.init(Cipher.ENCRYPT_MODE, ProviderToken.certificate("bob").getPublicKey());
    byte[] forBob = encrypt.doFinal(new byte[16]);
    Cipher decrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding", provider);
    decrypt.init(Cipher.DECRYPT_MODE, key(ProviderToken.ALICE));
    BadPaddingException refused = assertThrows(BadPaddingException.class, () -> decrypt.doFinal(forBob));
    assertTrue(refused.getMessage().contains("key '" + ProviderToken.ALICE + "'")
        && refused.getMessage().contains("token '" + ProviderToken.LABEL + "'"), refused.getMessage());

    Signature none = Signature.getInstance("NONEwithRSA", provider);
    none.initSign(key(ProviderToken.ALICE));
    none.update(new byte[246]);
    SignatureException tooLong = assertThrows(SignatureException.class, none::sign);
    assertTrue(tooLong.getMessage().contains("at most 245 bytes"), tooLong.getMessage());

    // Keys of other providers are refused by the engines, and not routed to them.
    PrivateKey software = KeyPairGenerator.getInstance("RSA").generateKeyPair().getPrivate();
    Signature kelvane = Signature.getInstance("SHA256withRSA", provider);
    InvalidKeyException foreign = assertThrows(InvalidKeyException.class, () -> kelvane.initSign(software));
    assertTrue(foreign.getMessage().contains("only with keys of its key store"), foreign.getMessage());
    Signature routed = Signature.getInstance("SHA256withRSA");
    routed.initSign(software);
    assertNotEquals(provider, routed.getProvider());
  }

  @Test
  void keyEntriesHaveTheirIssuersOnTheTokenInTheirChain() throws GeneralSecurityException {
    Certificate[] alice = store.getCertificateChain(ProviderToken.ALICE);
    assertArrayEquals(new Certificate[] {ProviderToken.certificate("alice"), ProviderToken.certificate("ca")}, alice);
    assertArrayEquals(new Certificate[] {ProviderToken.certificate("bob")}, store.getCertificateChain(ProviderToken.BOB));
    assertNull(store.getCertificateChain(ProviderToken.CA), "a certificate entry has no chain");
    KeyStore.PrivateKeyEntry entry = (KeyStore.PrivateKeyEntry) store.getEntry(ProviderToken.ALICE, null);
    assertEquals(2, entry.getCertificateChain().length);
  }

  @Test
  void theKeyStoreRefusesEveryChange() throws GeneralSecurityException {
    X509Certificate bob = ProviderToken.certificate("bob");
    Map<String, org.junit.jupiter.api.function.Executable> changes = Map.of(
        "setCertificateEntry", () -> store.setCertificateEntry("new", bob),
        "setKeyEntry", () -> store.setKeyEntry("new", key(ProviderToken.BOB), null, new Certificate[] {bob}),
        "setEntry", () -> store.setEntry("new", new KeyStore.TrustedCertificateEntry(bob), null),
        "deleteEntry", () -> store.deleteEntry(ProviderToken.BOB),
        "store", () -> store.store(new ByteArrayOutputStream(), null));
    List<String> wrong = new ArrayList<>();
    for (Map.Entry<String, org.junit.jupiter.api.function.Executable> change : changes.entrySet()) {
      try {
        change.getValue().execute();
        wrong.add(change.getKey() + ": no exception");
      } catch (KeyStoreException e) {
        if (!e.getMessage().contains("read-only")) wrong.add(change.getKey() + ": " + e.getMessage());
      } catch (Throwable e) {
        wrong.add(change.getKey() + ": " + e);
      }
    }
    assertEquals(List.of(), wrong);
    assertTrue(store.containsAlias(ProviderToken.BOB));
  }

  @Test
  void theKeyStoreTypeIsAlsoPkcs11AndAServiceLoaderFindsTheProvider() throws GeneralSecurityException {
    assertEquals(provider, KeyStore.getInstance("PKCS11", provider).getProvider());
    boolean found = false;
    for (Provider p : java.util.ServiceLoader.load(Provider.class)) found |= p instanceof KelvaneProvider && p.getName().equals("Kelvane");
    assertTrue(found, "no Kelvane in META-INF/services/java.security.Provider");
  }

  @Test
  void badProviderArgumentsSayWhatIsWrong() {
    Map<String, String> cases = Map.of(
        "", "the provider argument is empty",
        "slot=twelve", "'twelve' is not a slot ID",
        "slot=-1", "'-1' is not a slot ID",
        "label=", "the label is empty",
        "token=kelvane", "is neither slot=... nor label=...",
        "label=kelvane,memo=maybe", "'memo=maybe' is neither memo=off nor memo=on",
        "memo=of", "'memo=of' is neither memo=off nor memo=on",
        "token=kelvane,memo=off", "is neither slot=... nor label=...");
    List<String> wrong = new ArrayList<>();
    for (Map.Entry<String, String> bad : cases.entrySet()) {
      try {
        new KelvaneProvider().configure(bad.getKey());
        wrong.add("'" + bad.getKey() + "': accepted");
      } catch (InvalidParameterException e) {
        if (!e.getMessage().contains(bad.getValue())) wrong.add("'" + bad.getKey() + "': " + e.getMessage());
      }
    }
    assertEquals(List.of(), wrong);
  }

  @Test
  void aSelectionWithoutTokenFailsTheLoadNamingWhatIsPresent() {
    Map<String, String> cases = Map.of(
        "label=no such token", "no token labelled 'no such token'; the tokens present: '" + ProviderToken.LABEL + "' in slot "
            + Integer.toUnsignedString(ProviderToken.SLOT),
        "slot=2147418112", "no token in slot 2147418112");
    List<String> wrong = new ArrayList<>();
    for (Map.Entry<String, String> selection : cases.entrySet()) {
      try {
        KeyStore.getInstance("KELVANE", new KelvaneProvider().configure(selection.getKey())).load(null, ProviderToken.PIN.toCharArray());
        wrong.add(selection.getKey() + ": loaded");
      } catch (IOException e) {
        if (!e.getMessage().contains(selection.getValue())) wrong.add(selection.getKey() + ": " + e.getMessage());
      } catch (GeneralSecurityException e) {
        wrong.add(selection.getKey() + ": " + e);
      }
    }
    assertEquals(List.of(), wrong);
  }

  @Test
  void theSlotSelectionAndTheLabelSelectionReachTheSameToken() throws KeyStoreException {
    KeyStore bySlot = ProviderToken.load(new KelvaneProvider().configure("slot=" + Integer.toUnsignedString(ProviderToken.SLOT)), ProviderToken.PIN);
    assertEquals(new HashSet<>(Collections.list(store.aliases())), new HashSet<>(Collections.list(bySlot.aliases())));
    assertTrue(bySlot.isKeyEntry(ProviderToken.ALICE));
  }

  @Test
  void withoutPinEveryCertificateIsACertificateEntry() throws GeneralSecurityException {
    KeyStore certificates = ProviderToken.load(provider, null);
    assertEquals(5, certificates.size());
    for (String alias : Collections.list(certificates.aliases())) {
      assertTrue(certificates.isCertificateEntry(alias), alias);
    }
  }

  /** One login per process: the same PIN shares it, another PIN is refused while it is shared, and replaces it on a reload. */
  @Test
  void loginsArePerProcessAndAReloadWithAnotherPinLogsOutFirst() throws GeneralSecurityException, IOException {
    PublicKey bob = ProviderToken.certificate("bob").getPublicKey();
    KeyStore second = ProviderToken.load(provider, ProviderToken.PIN);
    PrivateKey shared = (PrivateKey) second.getKey(ProviderToken.BOB, null);
    Signature signer = Signature.getInstance("SHA256withRSA");
    signer.initSign(shared);
    signer.update(new byte[1]);
    assertTrue(KeyOperationsTest.verifies("SHA256withRSA", bob, new byte[1], signer.sign()),
        "the shared login's key signs as bob's");

    KeyStore third = KeyStore.getInstance("KELVANE", provider);
    IOException differs = assertThrows(IOException.class, () -> third.load(null, "9999".toCharArray()));
    assertTrue(differs.getMessage().contains("logged in by another key store of this process with a different PIN"), differs.getMessage());
    assertTrue(differs.getCause() instanceof UnrecoverableKeyException);

    // A key store that shares the login and reloads with another PIN ends it first.
    PrivateKey old = key(ProviderToken.BOB);
    IOException wrong = assertThrows(IOException.class, () -> second.load(null, "9999".toCharArray()));
    assertTrue(wrong.getMessage().contains("token '" + ProviderToken.LABEL + "' (slot " + Integer.toUnsignedString(ProviderToken.SLOT)
        + ") refused the login: the PIN is wrong"), wrong.getMessage());
    assertTrue(wrong.getCause() instanceof UnrecoverableKeyException);
    Signature ended = Signature.getInstance("SHA256withRSA");
    ended.initSign(old);
    ended.update(new byte[1]);
    SignatureException gone = assertThrows(SignatureException.class, ended::sign);
    assertTrue(gone.getMessage().contains("key '" + ProviderToken.BOB + "'") && gone.getMessage().contains("its login has ended"), gone.getMessage());

    store.load(null, ProviderToken.PIN.toCharArray());
    Signature again = Signature.getInstance("SHA256withRSA");
    again.initSign(key(ProviderToken.BOB));
    again.update(new byte[1]);
    assertTrue(KeyOperationsTest.verifies("SHA256withRSA", bob, new byte[1], again.sign()));
  }

  @Test
  void aStreamIsRefused() throws GeneralSecurityException {
    KeyStore fromStream = KeyStore.getInstance("KELVANE", provider);
    IOException e = assertThrows(IOException.class, () -> fromStream.load(new java.io.ByteArrayInputStream(new byte[0]), null));
    assertTrue(e.getMessage().contains("-keystore NONE"), e.getMessage());
  }

  // ---- the PIN's digest ----

  private static Class<?> tokenState() throws ClassNotFoundException {
    return Class.forName("qorvex.provider.TokenState");
  }

  /** The digest the provider makes of a PIN in this process. */
  static byte[] pinDigest(byte[] pin) throws ReflectiveOperationException {
    Method digest = tokenState().getDeclaredMethod("pinDigest", byte[].class);
    digest.setAccessible(true);
    return (byte[]) digest.invoke(null, (Object) pin);
  }

  /** A JVM of its own: prints its digest of the PIN given, in hex. */
  public static final class DigestInAnotherProcess {
    public static void main(String[] args) throws ReflectiveOperationException {
      System.out.print(HexFormat.of().formatHex(pinDigest(ProviderToken.utf8(args[0]))));
    }
  }

  private static byte[] heldDigest() throws ReflectiveOperationException {
    Field logins = tokenState().getDeclaredField("logins");
    logins.setAccessible(true);
    Object login = ((Map<?, ?>) logins.get(null)).get(ProviderToken.SLOT);
    assertNotNull(login, "no login held on the provider token");
    Field digest = login.getClass().getDeclaredField("pinDigest");
    digest.setAccessible(true);
    return (byte[]) digest.get(login);
  }

  @Test
  void theHeldPinDigestIsKeyedAfreshInEachProcess() throws Exception {
    byte[] pin = ProviderToken.utf8(ProviderToken.PIN);
    byte[] held = heldDigest();
    assertArrayEquals(pinDigest(pin), held, "the login does not keep this process's digest of its PIN");
    assertFalse(Arrays.equals(MessageDigest.getInstance("SHA-256").digest(pin), held), "the digest is SHA-256(PIN)");

    ChildJvm.Result other = ChildJvm.run(DigestInAnotherProcess.class, ProviderToken.PIN);
    assertEquals(0, other.exitCode, other::toString);
    assertEquals(held.length * 2, other.stdout().length(), other::toString);
    assertNotEquals(HexFormat.of().formatHex(held), other.stdout(),
        "another process makes the same digest of the PIN: it can be computed from the PIN alone");
  }

  /** The key of this process's PIN digests, read from where the provider keeps it. */
  private static byte[] pinKey() throws ReflectiveOperationException {
    Class<?> holder = Class.forName("qorvex.provider.TokenState$PinKey");
    Field field = holder.getDeclaredField("KEY");
    field.setAccessible(true);
    java.nio.ByteBuffer key = ((java.nio.ByteBuffer) field.get(null)).duplicate();
    byte[] bytes = new byte[key.remaining()];
    key.get(bytes);
    return bytes;
  }

  /**
   * The digest is HMAC-SHA256 under the process's key, and a heap dump taken while the login is
   * held has the digest but not the key, so it gives nothing to try PINs against.
   */
  @Test
  void theHeapHoldsThePinDigestButNotItsKey(@TempDir Path dir) throws Exception {
    byte[] held = heldDigest();
    Path dump = dir.resolve("login.hprof");
    ManagementFactory.getPlatformMXBean(HotSpotDiagnosticMXBean.class).dumpHeap(dump.toString(), false);
    byte[] heap = Files.readAllBytes(dump);
    Files.delete(dump);
    // Read only after the dump, so that this copy is not in it.
    byte[] key = pinKey();
    assertEquals(32, key.length);
    assertFalse(Arrays.equals(new byte[32], key), "the PIN key is all zeros");

    javax.crypto.Mac mac = javax.crypto.Mac.getInstance("HmacSHA256");
    mac.init(new javax.crypto.spec.SecretKeySpec(key, "HmacSHA256"));
    assertArrayEquals(mac.doFinal(ProviderToken.utf8(ProviderToken.PIN)), held,
        "the held digest is not HMAC-SHA256 of the PIN under the process's key");
    assertTrue(occurrences(heap, held) >= 1, "the heap dump does not even hold the digest: it shows nothing");
    assertEquals(0, occurrences(heap, key), "the heap dump holds the key of the PIN digests");
  }

  // ---- decrypted bytes ----

  /** One way to get a secret back from the token: what the caller then holds, a byte[] or a Key. */
  private interface Recovery {
    Object from(Cipher cipher, PrivateKey key, byte[] ciphertext) throws GeneralSecurityException;
  }

  private record Way(String name, Recovery recovery) {}

  private static final int SECRET_BYTES = 32;

  private static final List<Way> WAYS = List.of(
      new Way("doFinal's own array", (cipher, key, ciphertext) -> {
        cipher.init(Cipher.DECRYPT_MODE, key);
        return cipher.doFinal(ciphertext);
      }),
      new Way("doFinal into the caller's array", (cipher, key, ciphertext) -> {
        cipher.init(Cipher.DECRYPT_MODE, key);
        byte[] output = new byte[SECRET_BYTES];
        assertEquals(SECRET_BYTES, cipher.doFinal(ciphertext, 0, ciphertext.length, output, 0));
        return output;
      }),
      new Way("unwrap, as the key's own copy", (cipher, key, ciphertext) -> {
        cipher.init(Cipher.UNWRAP_MODE, key);
        return cipher.unwrap(ciphertext, "AES", Cipher.SECRET_KEY);
      }));

  /**
   * Each way leaves the secret in the heap once, where the caller holds it: a heap dump, which
   * keeps objects no longer reachable and the stale bytes of collected ones, shows every other
   * copy. openssl makes the secret and encrypts it, so that this JVM holds no copy of its own
   * before the token's.
   */
  @Test
  void aSecretFromTheTokenIsInTheHeapOnlyWhereTheCallerHoldsIt(@TempDir Path dir) throws Exception {
    String openssl = Tools.openssl();
    PrivateKey alice = key(ProviderToken.ALICE);
    String certificate = ProviderToken.CERTS.resolve("alice.pem").toString();
    List<String> wrong = new ArrayList<>();
    for (Way way : WAYS) {
      String name = way.name().replaceAll("[^a-z]+", "-");
      for (List<String> command : List.of(List.of(openssl, "rand", "-out", name + ".secret", "" + SECRET_BYTES),
          List.of(openssl, "pkeyutl", "-encrypt", "-certin", "-inkey", certificate, "-in", name + ".secret",
              "-out", name + ".enc"))) {
        Tools.Run run = Tools.run(dir, command);
        assertEquals(0, run.exitCode, run::toString);
      }
      byte[] ciphertext = Files.readAllBytes(dir.resolve(name + ".enc"));
      Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding", provider);
      Object held = way.recovery().from(cipher, alice, ciphertext);
      Path dump = dir.resolve(name + ".hprof");
      ManagementFactory.getPlatformMXBean(HotSpotDiagnosticMXBean.class).dumpHeap(dump.toString(), false);

      byte[] secret = Files.readAllBytes(dir.resolve(name + ".secret"));
      byte[] recovered = held instanceof Key ? ((Key) held).getEncoded() : (byte[]) held;
      if (!Arrays.equals(secret, recovered)) {
        wrong.add(way.name() + ": not the secret");
        continue;
      }
      int copies = occurrences(Files.readAllBytes(dump), secret);
      Files.delete(dump);
      if (copies != 1) wrong.add(way.name() + ": " + copies + " copies of the secret in the heap, not 1");
    }
    assertEquals(List.of(), wrong);
  }

  private static int occurrences(byte[] haystack, byte[] needle) {
    int count = 0;
    for (int i = 0; i + needle.length <= haystack.length; i++) {
      if (haystack[i] == needle[0] && Arrays.equals(haystack, i, i + needle.length, needle, 0, needle.length)) count++;
    }
    return count;
  }
}
