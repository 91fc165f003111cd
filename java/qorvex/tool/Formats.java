package qorvex.tool;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.PublicKey;
import java.security.Signature;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.Base64;
import java.util.Date;
import qorvex.provider.DigestInfo;

/** The encodings the tool reads and writes: DigestInfo, PEM, X.509 certificates. */
final class Formats {
  private Formats() {}

  /** The DER DigestInfo of the SHA-256 digest of a file, read as a stream. */
  static byte[] sha256DigestInfo(Path file) throws Failure {
    MessageDigest sha256 = sha256();
    try (InputStream in = Files.newInputStream(file)) {
      byte[] buffer = new byte[64 * 1024];
      int read;
      while ((read = in.read(buffer)) >= 0) sha256.update(buffer, 0, read);
    } catch (IOException e) {
      throw new Failure(Failure.Kind.IO, "cannot read " + file + ": " + Main.reason(e));
    }
    return DigestInfo.encode("SHA-256", sha256.digest());
  }

  private static MessageDigest sha256() {
    try {
      return MessageDigest.getInstance("SHA-256");
    } catch (NoSuchAlgorithmException e) {
      throw new IllegalStateException("every Java runtime has SHA-256", e);
    }
  }

  /** A certificate as openssl writes it: base64 in lines of 64, between the PEM armour lines. */
  static byte[] pem(byte[] der) {
    String body = Base64.getMimeEncoder(64, new byte[] {'\n'}).encodeToString(der);
    return ("-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n")
        .getBytes(StandardCharsets.US_ASCII);
  }

  /** The certificate, or null when the bytes are not one. */
  static X509Certificate certificate(byte[] der) {
    try {
      return (X509Certificate)
          CertificateFactory.getInstance("X.509").generateCertificate(new ByteArrayInputStream(der));
    } catch (CertificateException | ClassCastException e) {
      return null;
    }
  }

  /** Subject and validity, two lines for standard error. */
  static String describe(X509Certificate certificate) {
    Date now = new Date();
    String state = "";
    if (now.after(certificate.getNotAfter())) state = " (expired)";
    if (now.before(certificate.getNotBefore())) state = " (not valid yet)";
    return "subject: " + certificate.getSubjectX500Principal() + "\n"
        + "valid from " + certificate.getNotBefore().toInstant() + " to " + certificate.getNotAfter().toInstant()
        + state + "\n";
  }

  /**
   * Whether a PKCS #1 v1.5 signature over exactly this DigestInfo verifies with the key: the same
   * check as SHA256withRSA over the file, without reading the file a second time.
   */
  static boolean verifies(PublicKey key, byte[] digestInfo, byte[] signature) {
    try {
      Signature verifier = Signature.getInstance("NONEwithRSA");
      verifier.initVerify(key);
      verifier.update(digestInfo);
      return verifier.verify(signature);
    } catch (GeneralSecurityException e) {
      return false;
    }
  }
}
