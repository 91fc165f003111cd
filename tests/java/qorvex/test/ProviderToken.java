package qorvex.test;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.Provider;
import java.security.PublicKey;
import java.security.cert.X509Certificate;
import java.security.spec.X509EncodedKeySpec;
import java.util.Map;
import qorvex.provider.KelvaneProvider;

/**
 * The provider tests' SoftHSM2 token (tests/fixture/make-softhsm-provider-token.sh): its slot,
 * PIN and label from fixture.env, the certificates the fixture put on it, and key stores loaded
 * through the provider.
 */
final class ProviderToken {
  static final int SLOT = Fixture.slotSetting("KELVANE_TEST_SLOT");
  static final String PIN = Fixture.setting("KELVANE_TEST_PIN");
  static final String LABEL = Fixture.setting("KELVANE_TEST_LABEL");
  static final Path CERTS = Path.of(Fixture.setting("KELVANE_PROVIDER_CERTS"));
  static final Path SERVER = Path.of(Fixture.setting("KELVANE_PROVIDER_SERVER"));

  static final String CA = "kelvane provider CA";
  static final String ALICE = "kelvane provider alice";
  static final String BOB = "kelvane provider bob";
  /** The two certificates named "kelvane provider twin": twin has a private key, twin2 none. */
  static final String TWIN_NAME = "kelvane provider twin";

  private ProviderToken() {}

  /** A certificate the fixture made: ca, alice, bob, twin, twin2. */
  static X509Certificate certificate(String file) {
    Path der = CERTS.resolve(file + ".der");
    try {
      return Fixture.certificate(Files.readAllBytes(der), der.toString());
    } catch (IOException e) {
      throw new AssertionError("the fixture's " + file + ".der", e);
    }
  }

  /** The public half of "plain", the key without certificate. */
  static PublicKey plainPublicKey() {
    try {
      return KeyFactory.getInstance("RSA")
          .generatePublic(new X509EncodedKeySpec(Files.readAllBytes(CERTS.resolve("plain.pub.der"))));
    } catch (IOException | GeneralSecurityException e) {
      throw new AssertionError("the fixture's plain.pub.der", e);
    }
  }

  /** The alias the provider gives twin or twin2: the name, " #", 8 hex digits of the SHA-256 fingerprint. */
  static String twinAlias(String file) {
    try {
      byte[] digest = java.security.MessageDigest.getInstance("SHA-256").digest(certificate(file).getEncoded());
      return String.format("%s #%02x%02x%02x%02x", TWIN_NAME, digest[0], digest[1], digest[2], digest[3]);
    } catch (GeneralSecurityException e) {
      throw new AssertionError(e);
    }
  }

  /** The aliases and the fixture's certificate file behind each. */
  static Map<String, String> aliasFiles() {
    return Map.of(CA, "ca", ALICE, "alice", BOB, "bob", twinAlias("twin"), "twin", twinAlias("twin2"), "twin2");
  }

  static Provider provider() {
    return new KelvaneProvider().configure("label=" + LABEL);
  }

  static KeyStore load(Provider provider, String pin) {
    try {
      KeyStore store = KeyStore.getInstance("KELVANE", provider);
      store.load(null, pin == null ? null : pin.toCharArray());
      return store;
    } catch (IOException | GeneralSecurityException e) {
      throw new AssertionError("loading the key store", e);
    }
  }

  static byte[] utf8(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }
}
