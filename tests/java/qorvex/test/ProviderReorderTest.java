package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Signature;
import java.security.cert.X509Certificate;
import java.util.List;
import org.junit.jupiter.api.Test;
import qorvex.Token;
import qorvex.provider.KelvaneProvider;

/**
 * The pairing memo on opencryptoki's soft token with two key pairs (tests/fixture/opencryptoki.sh
 * --two-pairs), which lists its private keys the other way round after a process's first
 * logout: a memo written by a JVM that never logged out names the wrong keys for one that did.
 */
class ProviderReorderTest {
  private static final String LABEL = Fixture.setting("KELVANE_TEST_LABEL");
  private static final String PIN = Fixture.setting("KELVANE_TEST_PIN");
  private static final int SLOT = Fixture.slotSetting("KELVANE_TEST_SLOT");
  private static final List<String> ALIASES = List.of("kelvane opencryptoki key 0", "kelvane opencryptoki key 1");
  private static final List<String> CERTS = List.of(Fixture.setting("KELVANE_CERT0"), Fixture.setting("KELVANE_CERT1"));
  private static final byte[] MESSAGE = "signed after the keys turned round".getBytes(StandardCharsets.UTF_8);

  private static X509Certificate certificate(int key) throws java.io.IOException {
    return Fixture.certificate(Files.readAllBytes(Path.of(CERTS.get(key))), CERTS.get(key));
  }

  private static boolean verifies(byte[] signature, int key) throws Exception {
    if (signature == null) return false;
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(certificate(key).getPublicKey());
    verifier.update(MESSAGE);
    return verifier.verify(signature);
  }

  /** Which certificate private key index 0 signs for, in a session of its own. */
  private static int firstKeyOfASession() throws Exception {
    long login = Token.login(0, SLOT, PIN.getBytes(StandardCharsets.UTF_8));
    assertNotEquals(-1, login);
    byte[] signature = Token.sign(0, (int) login, DigestInfos.sha256(MESSAGE), 0);
    assertEquals(0, Token.logout(0, (int) login));
    for (int key = 0; key < 2; key++) {
      if (verifies(signature, key)) return key;
    }
    throw new AssertionError("private key index 0 signs for neither certificate");
  }

  @Test
  void aMemoOfTheOrderBeforeTheFirstLogoutEndsInTheRightKeysSignatures() throws Exception {
    ChildJvm.Result first = ChildJvm.run(MemoSigner.class, "label=" + LABEL, PIN, ALIASES.get(0), CERTS.get(0));
    assertEquals(0, first.exitCode, "a JVM without logout pairs by proof and writes the memo: " + first);
    assertTrue(Files.exists(Path.of(Fixture.setting("XDG_CACHE_HOME"), "kelvane", "pairing-memo")));

    assertEquals(0, Token.initialize());
    int before = firstKeyOfASession();
    int after = firstKeyOfASession();
    assertNotEquals(before, after, "opencryptoki turned its private keys round at this JVM's first logout");

    Provider provider = new KelvaneProvider().configure("label=" + LABEL);
    KeyStore store = KeyStore.getInstance("KELVANE", provider);
    store.load(null, PIN.toCharArray());
    for (int key = 0; key < 2; key++) {
      Signature signer = Signature.getInstance("SHA256withRSA", provider);
      signer.initSign((PrivateKey) store.getKey(ALIASES.get(key), null));
      signer.update(MESSAGE);
      assertTrue(verifies(signer.sign(), key), ALIASES.get(key) + "'s signature is by its own key");
    }
  }
}
