package qorvex.demo;

import java.io.ByteArrayInputStream;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import javax.crypto.Cipher;
import qorvex.Token;

/**
 * Walks the order of use of {@link Token} on a token: start the module, list the slots, read the
 * token's description, log in, sign, fetch the certificate, decrypt, log out.
 *
 * <p>Environment: KELVANE_TEST_PIN, the user PIN (required, never printed); KELVANE_TEST_LABEL, the
 * label of the token to use (default kelvane-test). The library finds the module
 * OmbrelPKCS11.dll through LD_LIBRARY_PATH. Exits with 1 at the first step that fails.
 */
public final class Demo {
  // DER prefix of a SHA-256 DigestInfo, as EMSA-PKCS1-v1_5 encodes it (RFC 8017).
  private static final byte[] SHA256_DIGEST_INFO_PREFIX = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, (byte) 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
    0x05, 0x00, 0x04, 0x20
  };

  private Demo() {}

  /** A failed step: the message is printed and the demo ends with exit code 1. */
  private static final class StepFailed extends Exception {
    private static final long serialVersionUID = 1L;

    StepFailed(String message) {
      super(message);
    }
  }

  public static void main(String[] args) {
    try {
      run();
    } catch (StepFailed e) {
      System.out.flush();
      System.err.println("FAILED: " + e.getMessage());
      System.exit(1);
    } catch (Exception e) {
      System.out.flush();
      System.err.println("FAILED: " + e);
      System.exit(1);
    }
  }

  // The library writes with C stdio, beside System.out: flushing before each native call keeps
  // the two in the order they were written.
  private static void say(String line) {
    System.out.println(line);
    System.out.flush();
  }

  private static void run() throws Exception {
    String pin = System.getenv("KELVANE_TEST_PIN");
    if (pin == null || pin.isEmpty()) throw new StepFailed("KELVANE_TEST_PIN is not set");
    String wantedLabel = System.getenv().getOrDefault("KELVANE_TEST_LABEL", "kelvane-test");

    say("1. Starting the module OmbrelPKCS11.dll; the library prints its report:");
    if (Token.initialize() != 0) throw new StepFailed("initialize: the module could not be started");

    int[] slots = Token.getTokens();
    List<String> shown = new ArrayList<>();
    for (int slot : slots) shown.add(Integer.toUnsignedString(slot));
    say("2. Slots holding a token: " + (shown.isEmpty() ? "none" : String.join(", ", shown)));

    Token token = new Token();
    Integer chosen = null;
    for (int slot : slots) {
      System.out.flush();
      if (token.getTokenInfo(0, slot) == 0 && token.label.trim().equals(wantedLabel)) {
        chosen = slot;
        break;
      }
    }
    if (chosen == null) throw new StepFailed("no slot holds a token labelled " + wantedLabel);
    int slot = chosen;
    say("3. The token in slot " + Integer.toUnsignedString(slot) + ":");
    say("     reader:        " + token.readerName.trim());
    say("     manufacturer:  " + token.manufacturer.trim());
    say("     serial number: " + token.serialNumber.trim());
    say("     label:         " + token.label.trim());

    long login = Token.login(0, slot, pin.getBytes(StandardCharsets.UTF_8));
    if (login == -1) throw new StepFailed("login: the token refused the session or the PIN");
    int session = (int) login;
    say("4. Logged in with the PIN from KELVANE_TEST_PIN; session " + Integer.toUnsignedString(session));

    byte[] message = "Order 4711: 12 crates of figs".getBytes(StandardCharsets.UTF_8);
    byte[] digestInfo = digestInfo(message);
    System.out.flush();
    byte[] signature = Token.sign(0, session, digestInfo, 0);
    if (signature == null) throw new StepFailed("sign: the token gave no signature");
    say("5. Signed the SHA-256 digest of \"" + new String(message, StandardCharsets.UTF_8)
        + "\" with key 0: " + signature.length + " bytes");

    System.out.flush();
    byte[] der = Token.getCert(0, slot, 0);
    if (der == null) throw new StepFailed("getCert: no certificate for key 0");
    X509Certificate certificate =
        (X509Certificate)
            CertificateFactory.getInstance("X.509").generateCertificate(new ByteArrayInputStream(der));
    PublicKey publicKey = certificate.getPublicKey();
    say("6. Certificate of key 0 (" + der.length + " bytes): " + certificate.getSubjectX500Principal());

    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(publicKey);
    verifier.update(message);
    if (!verifier.verify(signature)) {
      throw new StepFailed("the signature does not verify with the certificate's public key");
    }
    say("7. Java verified the signature (SHA256withRSA) with the certificate's public key");

    byte[] secret = "a session key, for instance".getBytes(StandardCharsets.UTF_8);
    Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    cipher.init(Cipher.ENCRYPT_MODE, publicKey);
    byte[] ciphertext = cipher.doFinal(secret);
    System.out.flush();
    byte[] plaintext = Token.decrypt(0, session, ciphertext, 0);
    if (plaintext == null) throw new StepFailed("decrypt: the token gave no plaintext");
    if (!Arrays.equals(secret, plaintext)) {
      throw new StepFailed("decrypt: the plaintext differs from what Java encrypted");
    }
    say("8. Java encrypted \"" + new String(secret, StandardCharsets.UTF_8)
        + "\" (RSA/ECB/PKCS1Padding) with that key; the token decrypted it back");

    if (Token.logout(0, session) != 0) throw new StepFailed("logout: the session could not be closed");
    say("9. Logged out");
  }

  private static byte[] digestInfo(byte[] message) throws Exception {
    byte[] digest = MessageDigest.getInstance("SHA-256").digest(message);
    byte[] encoded = Arrays.copyOf(SHA256_DIGEST_INFO_PREFIX, SHA256_DIGEST_INFO_PREFIX.length + digest.length);
    System.arraycopy(digest, 0, encoded, SHA256_DIGEST_INFO_PREFIX.length, digest.length);
    return encoded;
  }
}
