package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Signature;
import java.security.cert.CertificateEncodingException;
import java.security.cert.X509Certificate;
import java.util.HashMap;
import java.util.Map;

/**
 * Real RSA key pairs with self-signed certificates, made by the JDK's keytool, for fake-module
 * tokens: the fake signs the provider's pairing proof with the signature a test installs, made
 * here with the real private key, so that the provider's check against the certificate is a
 * real one.
 */
final class FakeKeys {
  /** The DigestInfo the provider signs to pair a key with a certificate: SHA-256 of a fixed text. */
  static final byte[] PROOF = DigestInfos.sha256("kelvane key pairing proof".getBytes(StandardCharsets.US_ASCII));

  private final Map<String, PrivateKey> keys = new HashMap<>();
  private final Map<String, X509Certificate> certificates = new HashMap<>();

  /** One key pair per name, each with a certificate whose CN is the name. */
  FakeKeys(Path directory, String... names) {
    Path store = directory.resolve("fake-keys.p12");
    for (String name : names) {
      Tools.Run made = Tools.run(directory, Tools.jdkTool("keytool"), "-genkeypair", "-keystore", store.toString(),
          "-storetype", "PKCS12", "-storepass", "changeit", "-alias", name, "-keyalg", "RSA", "-keysize", "2048",
          "-dname", "CN=" + name, "-validity", "30");
      assertEquals(0, made.exitCode, made.toString());
    }
    try (InputStream in = Files.newInputStream(store)) {
      KeyStore p12 = KeyStore.getInstance("PKCS12");
      p12.load(in, "changeit".toCharArray());
      for (String name : names) {
        keys.put(name, (PrivateKey) p12.getKey(name, "changeit".toCharArray()));
        certificates.put(name, (X509Certificate) p12.getCertificate(name));
      }
    } catch (IOException | GeneralSecurityException e) {
      throw new AssertionError("the keys keytool made", e);
    }
  }

  byte[] der(String name) {
    try {
      return certificates.get(name).getEncoded();
    } catch (CertificateEncodingException e) {
      throw new AssertionError(e);
    }
  }

  /** The PKCS #1 v1.5 signature of a DigestInfo (NONEwithRSA) with the named key. */
  byte[] sign(String name, byte[] digestInfo) {
    try {
      Signature signer = Signature.getInstance("NONEwithRSA");
      signer.initSign(keys.get(name));
      signer.update(digestInfo);
      return signer.sign();
    } catch (GeneralSecurityException e) {
      throw new AssertionError(e);
    }
  }
}
