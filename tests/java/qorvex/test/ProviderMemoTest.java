package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributeView;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.Signature;
import java.security.SignatureException;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HexFormat;
import java.util.List;
import javax.crypto.Cipher;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import qorvex.provider.KelvaneProvider;

/**
 * The provider's pairing memo against the fake module, where C_Sign can be counted. A token seen
 * again by another process is a new slot with the same description, serial number and objects:
 * no login of this JVM is held on it, as in a fresh JVM.
 */
class ProviderMemoTest {
  private static final String PIN = "1234";
  private static final String ALICE = "fake alice";
  private static final String BOB = "fake bob";
  private static final String CA = "fake ca";
  private static final List<String> KINDS = List.of("fake alice: key", "fake bob: key", "fake ca: certificate");
  private static FakeKeys keys;
  private static long nextSlot = 0x1000;
  private static Path memo;

  @TempDir Path work;
  /** Each test its own token serial number, so that the memo's entries of other tests do not match. */
  private String serial;
  private static int nextSerial;

  @BeforeAll
  static void makeKeys(@TempDir Path directory) {
    keys = new FakeKeys(directory, ALICE, BOB, CA, "fake stray");
    memo = Path.of(Fixture.setting("XDG_CACHE_HOME"), "kelvane", "pairing-memo");
  }

  @BeforeEach
  void emptyModule() {
    FakeModule.reset();
    serial = "memo-" + nextSerial++;
  }

  @AfterEach
  void ownerOnlyDirectory() throws IOException {
    if (Files.isDirectory(memo.getParent())) Files.setPosixFilePermissions(memo.getParent(), PosixFilePermissions.fromString("rwx------"));
    System.clearProperty("kelvane.memo");
  }

  /** The private keys' order on a token: the handles, by key name. */
  private static final List<String> USUAL_ORDER = List.of("fake stray", BOB, ALICE);

  private long slot;
  private final java.util.Map<String, Long> handles = new java.util.HashMap<>();

  /**
   * The test token again, in a new slot: private keys in the given order (stray has no
   * certificate), certificates alice, bob and ca (ca has no private key).
   */
  private long token(List<String> privateKeys) {
    slot = nextSlot++;
    FakeModule.addSlot(slot, true);
    FakeModule.setTokenIdentity(slot, "memo reader", serial);
    handles.clear();
    for (String name : privateKeys) {
      long handle = FakeModule.addRsaPrivateKey(slot, new byte[] {(byte) name.hashCode()});
      FakeModule.setSignature(handle, FakeKeys.PROOF, keys.sign(name, FakeKeys.PROOF));
      handles.put(name, handle);
    }
    for (String name : List.of(ALICE, BOB, CA)) {
      FakeModule.addRsaPublicKey(slot, new byte[] {(byte) name.hashCode()});
      FakeModule.addCertificate(slot, new byte[] {(byte) name.hashCode()}, keys.der(name));
    }
    return slot;
  }

  private long token() {
    return token(USUAL_ORDER);
  }

  private KeyStore load(String argument) throws GeneralSecurityException, IOException {
    KeyStore store = KeyStore.getInstance("KELVANE", new KelvaneProvider().configure(argument));
    store.load(null, PIN.toCharArray());
    return store;
  }

  private KeyStore load() throws GeneralSecurityException, IOException {
    return load("slot=" + slot);
  }

  /** What keytool -list asks: every entry's kind and certificate chain. */
  private static List<String> listLikeKeytool(KeyStore store) throws GeneralSecurityException {
    List<String> kinds = new ArrayList<>();
    for (String alias : Collections.list(store.aliases())) {
      boolean key = store.entryInstanceOf(alias, KeyStore.PrivateKeyEntry.class);
      if (key) assertTrue(store.getCertificateChain(alias).length >= 1);
      assertTrue(store.getCertificate(alias) instanceof X509Certificate);
      kinds.add(alias + (key ? ": key" : ": certificate"));
    }
    return kinds;
  }

  /** What jarsigner asks before it signs: the signer's key and chain, and every entry as a possible trust anchor. */
  private byte[] signLikeJarsigner(KeyStore store, byte[] message) throws GeneralSecurityException {
    PrivateKey key = (PrivateKey) store.getKey(ALICE, null);
    assertEquals(1, store.getCertificateChain(ALICE).length);
    for (String alias : Collections.list(store.aliases())) {
      store.getCertificate(alias);
      store.isCertificateEntry(alias);
    }
    return sign(key, message);
  }

  /** A signature of the message, with the fake told the right key's real signature of its DigestInfo. */
  private byte[] sign(PrivateKey key, byte[] message) throws GeneralSecurityException {
    byte[] digestInfo = DigestInfos.sha256(message);
    if (handles.containsKey(ALICE)) FakeModule.setSignature(handles.get(ALICE), digestInfo, keys.sign(ALICE, digestInfo));
    Signature signer = Signature.getInstance("SHA256withRSA", new KelvaneProvider());
    signer.initSign(key);
    signer.update(message);
    return signer.sign();
  }

  private static boolean verifies(byte[] signature, byte[] message, X509Certificate certificate) throws GeneralSecurityException {
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(certificate.getPublicKey());
    verifier.update(message);
    return verifier.verify(signature);
  }

  private static X509Certificate certificate(String name) {
    return Fixture.certificate(keys.der(name), name);
  }

  private static byte[] utf8(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  /** A cold load pairs by proof and leaves the memo behind; then the token as another process sees it. */
  private void coldThenAgain() throws GeneralSecurityException, IOException {
    token();
    assertEquals(KINDS, listLikeKeytool(load()));
    token();
    FakeModule.clearLog();
  }

  @Test
  void aWarmLoadAnswersKeytoolWithoutSigningAndJarsignerWithItsOneSignature() throws GeneralSecurityException, IOException {
    token();
    FakeModule.clearLog();
    assertEquals(KINDS, listLikeKeytool(load()));
    assertEquals(3, FakeModule.callCount("C_Sign"), "cold: one proof per private key");

    token();
    FakeModule.clearLog();
    assertEquals(KINDS, listLikeKeytool(load()));
    assertEquals(0, FakeModule.callCount("C_Sign"), "warm: keytool's questions make no signature");

    token();
    FakeModule.clearLog();
    byte[] message = utf8("signed like a jar");
    byte[] signature = signLikeJarsigner(load(), message);
    assertEquals(1, FakeModule.callCount("C_Sign"), "warm: jarsigner's questions and its one signature");
    assertTrue(verifies(signature, message, certificate(ALICE)));
  }

  @Test
  void aDecryptThroughAMemoPairingProvesItFirst() throws GeneralSecurityException, IOException {
    coldThenAgain();
    PrivateKey alice = (PrivateKey) load().getKey(ALICE, null);
    assertEquals(0, FakeModule.callCount("C_Sign"));
    Cipher decrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding", new KelvaneProvider());
    decrypt.init(Cipher.DECRYPT_MODE, alice);
    decrypt.doFinal(new byte[256]);
    assertEquals(1, FakeModule.callCount("C_Sign"), "one proof signature before the decryption");
    assertEquals(1, FakeModule.callCount("C_Decrypt"));
    decrypt.doFinal(new byte[256]);
    assertEquals(1, FakeModule.callCount("C_Sign"), "the pairing is proven for the rest of the login");
  }

  /**
   * The memo says alice is private key 2; on the token as it is now that is stray's key. The
   * first signature does not verify: the provider pairs by proof and signs again with alice's key.
   */
  @Test
  void aMemoOfAnotherKeyOrderEndsInTheRightKeysSignatureAndIsCorrected() throws GeneralSecurityException, IOException {
    coldThenAgain();
    token(List.of(ALICE, BOB, "fake stray"));
    FakeModule.clearLog();
    KeyStore store = load();
    PrivateKey bob = (PrivateKey) store.getKey(BOB, null);
    byte[] message = utf8("signed after the keys moved");
    byte[] signature = sign((PrivateKey) store.getKey(ALICE, null), message);
    assertTrue(verifies(signature, message, certificate(ALICE)), "the signature is alice's");
    assertEquals(3, FakeModule.callCount("C_Sign"), "stray's signature, the proof that finds alice at 0, alice's signature");

    byte[] bobDigest = DigestInfos.sha256(message);
    FakeModule.setSignature(handles.get(BOB), bobDigest, keys.sign(BOB, bobDigest));
    Signature signer = Signature.getInstance("SHA256withRSA", new KelvaneProvider());
    signer.initSign(bob);
    signer.update(message);
    assertTrue(verifies(signer.sign(), message, certificate(BOB)), "bob's key, handed out before, follows the new pairing");

    assertEquals(KINDS, listLikeKeytool(store));
    token(List.of(ALICE, BOB, "fake stray"));
    FakeModule.clearLog();
    assertTrue(verifies(signLikeJarsigner(load(), message), message, certificate(ALICE)));
    assertEquals(1, FakeModule.callCount("C_Sign"), "the memo was written anew with the new order");
  }

  /**
   * The memo says alice is private key 2 and bob key 1; on the token as it is now alice is key 0
   * and bob has none, so neither index signs. A second load in the process, which shares the
   * first one's login, pairs by proof again; the first key store's key goes on signing as alice.
   */
  @Test
  void aReloadWhoseMemoIndexesSignNothingKeepsTheHeldLogin() throws GeneralSecurityException, IOException {
    coldThenAgain();
    token(List.of(ALICE));
    PrivateKey first = (PrivateKey) load().getKey(ALICE, null);
    PrivateKey second = (PrivateKey) load().getKey(ALICE, null);
    byte[] message = utf8("signed after a reload");
    assertTrue(verifies(sign(first, message), message, certificate(ALICE)), "the first key store's key signs as alice");
    assertTrue(verifies(sign(second, message), message, certificate(ALICE)), "the second key store's key signs as alice");
  }

  /** alice's private key is gone, her public key and certificate stay: the memo matches, and the signature fails clearly. */
  @Test
  void aMemoPairingWhosePrivateKeyIsGoneEndsInAClearException() throws GeneralSecurityException, IOException {
    coldThenAgain();
    token(List.of("fake stray", BOB));
    KeyStore store = load();
    PrivateKey alice = (PrivateKey) store.getKey(ALICE, null);
    SignatureException gone = assertThrows(SignatureException.class, () -> sign(alice, utf8("no key")));
    assertTrue(gone.getMessage().contains("no private key on token 'fake token' (slot " + slot + ") holds the certificate '"
        + ALICE + "' any more"), gone.getMessage());
  }

  /** Whether the memo file is whole: its header, and a last line with the SHA-256 of all before it. */
  private static boolean whole(Path file) throws IOException, GeneralSecurityException {
    String text = Files.readString(file);
    int last = text.lastIndexOf("\nsha256 ");
    if (!text.startsWith("kelvane pairing memo 1\n") || last < 0) return false;
    byte[] digest = MessageDigest.getInstance("SHA-256").digest(text.substring(0, last + 1).getBytes(StandardCharsets.UTF_8));
    return text.substring(last + 8).equals(HexFormat.of().formatHex(digest) + "\n");
  }

  private interface Damage {
    void apply(Path file, Path work) throws Exception;
  }

  private static final class FileCase {
    final String name;
    final Damage damage;
    /** The provider argument's setting after the slot, "" or ",memo=off". */
    final String setting;
    /** Whether the load replaces the memo with a whole one that the next load uses. */
    final boolean replaced;

    FileCase(String name, String setting, boolean replaced, Damage damage) {
      this.name = name;
      this.setting = setting;
      this.replaced = replaced;
      this.damage = damage;
    }
  }

  /**
   * Each case: a cold load writes the memo, the case damages it (or turns the memo off), and a
   * load of the token seen again must pair by proof (three signatures), with no error. Then
   * either the memo was replaced and the next load signs nothing, or it was left as it was.
   */
  @Test
  void aMemoFileThatCannotBeTrustedIsIgnoredAndReplaced() throws Exception {
    List<FileCase> cases = List.of(
        new FileCase("missing", "", true, (file, work) -> Files.delete(file)),
        new FileCase("truncated", "", true, (file, work) -> {
          byte[] content = Files.readAllBytes(file);
          Files.write(file, java.util.Arrays.copyOf(content, content.length / 2));
        }),
        new FileCase("garbage", "", true, (file, work) -> Files.write(file, new byte[] {0, (byte) 0xff, 'x', '\n', 7})),
        new FileCase("another version", "", true, (file, work) -> {
          String text = Files.readString(file);
          String body = text.substring(0, text.lastIndexOf("\nsha256 ") + 1).replace("kelvane pairing memo 1\n", "kelvane pairing memo 2\n");
          byte[] digest = MessageDigest.getInstance("SHA-256").digest(body.getBytes(StandardCharsets.UTF_8));
          Files.writeString(file, body + "sha256 " + HexFormat.of().formatHex(digest) + "\n");
        }),
        new FileCase("a link to a good memo", "", true, (file, work) -> {
          Path target = Files.move(file, work.resolve("memo-target"));
          Files.createSymbolicLink(file, target);
        }),
        new FileCase("a directory its group may write to", "", false,
            (file, work) -> Files.setPosixFilePermissions(file.getParent(), PosixFilePermissions.fromString("rwxrwx---"))),
        new FileCase("another user's file", "", true, (file, work) -> {
          UserPrincipal nobody = file.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName("nobody");
          try {
            Files.getFileAttributeView(file, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS).setOwner(nobody);
          } catch (IOException e) {
            assumeTrue(false, "cannot give the memo to another user (needs root): " + e);
          }
        }),
        new FileCase("memo=off", ",memo=off", false, (file, work) -> {}),
        new FileCase("-Dkelvane.memo=off", "", false, (file, work) -> System.setProperty("kelvane.memo", "off")));
    List<String> failures = new ArrayList<>();
    for (FileCase c : cases) {
      serial = "memo-file-" + c.name;
      Files.createDirectories(work.resolve(c.name));
      token();
      listLikeKeytool(load());
      assertTrue(whole(memo), c.name + ": the cold load wrote the memo");
      c.damage.apply(memo, work.resolve(c.name));
      byte[] before = Files.exists(memo, LinkOption.NOFOLLOW_LINKS) ? Files.readAllBytes(memo) : null;

      token();
      FakeModule.clearLog();
      List<String> kinds = listLikeKeytool(load("slot=" + slot + c.setting));
      int signatures = FakeModule.callCount("C_Sign");
      String outcome = kinds.equals(KINDS) && signatures == 3 ? "" : "kinds " + kinds + ", " + signatures + " C_Sign; ";
      Files.setPosixFilePermissions(memo.getParent(), PosixFilePermissions.fromString("rwx------"));
      System.clearProperty("kelvane.memo");
      if (c.replaced) {
        boolean plain = Files.isRegularFile(memo, LinkOption.NOFOLLOW_LINKS)
            && Files.getOwner(memo).equals(Files.getOwner(memo.getParent()))
            && PosixFilePermissions.toString(Files.getPosixFilePermissions(memo)).equals("rw-------");
        if (!plain || !whole(memo)) outcome += "not replaced by a whole owner-only file; ";
        token();
        FakeModule.clearLog();
        listLikeKeytool(load());
        if (FakeModule.callCount("C_Sign") != 0) outcome += "the next load signed " + FakeModule.callCount("C_Sign") + " times; ";
      } else {
        byte[] after = Files.exists(memo, LinkOption.NOFOLLOW_LINKS) ? Files.readAllBytes(memo) : null;
        if (!java.util.Arrays.equals(before, after)) outcome += "the memo was written; ";
      }
      Path target = work.resolve(c.name).resolve("memo-target");
      if (Files.exists(target) && !java.util.Arrays.equals(before, Files.readAllBytes(target))) outcome += "written through the link; ";
      if (!outcome.isEmpty()) failures.add(c.name + ": " + outcome);
    }
    assertEquals(List.of(), failures);
  }

  /** Two JVMs that write the memo over and over at the same time; every read in between finds it whole. */
  @Test
  void twoWritersAtOnceLeaveAWholeMemo() throws Exception {
    Path der = work.resolve("ca.der");
    Files.write(der, keys.der(CA));
    List<Thread> writers = new ArrayList<>();
    List<ChildJvm.Result> results = Collections.synchronizedList(new ArrayList<>());
    for (String prefix : List.of("first-", "second-")) {
      Thread writer = new Thread(() -> results.add(ChildJvm.run(MemoWriter.class, der.toString(), prefix, "24")));
      writers.add(writer);
      writer.start();
    }
    int reads = 0;
    List<String> broken = new ArrayList<>();
    while (writers.get(0).isAlive() || writers.get(1).isAlive()) {
      if (Files.exists(memo)) {
        reads++;
        try {
          if (!whole(memo)) broken.add(Files.readString(memo));
        } catch (java.nio.file.NoSuchFileException e) {
          // Between a writer's rename and nothing: never seen, the rename replaces the file at once.
          broken.add("missing for a moment");
        }
      }
    }
    for (Thread writer : writers) writer.join();
    for (ChildJvm.Result result : results) assertEquals(0, result.exitCode, result.toString());
    assertEquals(List.of(), broken, reads + " reads");
    assertTrue(whole(memo));
    // 48 tokens written, the newest 16 kept: all of them the writers'.
    List<String> serials = new ArrayList<>();
    for (String line : Files.readAllLines(memo)) {
      if (line.startsWith("token ")) serials.add(new String(java.util.Base64.getDecoder().decode(line.split(" ")[4]), StandardCharsets.UTF_8));
    }
    assertEquals(16, serials.size(), serials.toString());
    for (String written : serials) assertTrue(written.matches("(first|second)-([0-9]|1[0-9]|2[0-3])"), serials.toString());
  }
}
