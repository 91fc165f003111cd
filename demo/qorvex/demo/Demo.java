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
 * token's description, log in, sign, fetch the token's certificate and verify the signature with
 * it, decrypt, log out. One line a step, naming the method it calls.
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

    say("1. initialize: starting the module OmbrelPKCS11.dll; the library prints the module's report:");
    if (Token.initialize() != 0) throw new StepFailed("initialize: the module could not be started");

    int[] slots = Token.getTokens();
    List<String> shown = new ArrayList<>();
    for (int slot : slots) shown.add(Integer.toUnsignedString(slot));
    say("2. getTokens: the slots that hold a token are " + (shown.isEmpty() ? "none" : String.join(", ", shown)));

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
    say("3. getTokenInfo: slot " + Integer.toUnsignedString(slot) + " holds the token \"" + token.label.trim()
        + "\" of " + token.manufacturer.trim() + ", serial number " + token.serialNumber.trim()
        + ", in the reader \"" + token.readerName.trim() + "\"");

    long login = Token.login(0, slot, pin.getBytes(StandardCharsets.UTF_8));
    if (login == -1) throw new StepFailed("login: the token refused the session or the PIN");
    int session = (int) login;
    say("4. login: logged in with the PIN from KELVANE_TEST_PIN, in session " + Integer.toUnsignedString(session));

    byte[] message = "Order 4711: 12 crates of figs".getBytes(StandardCharsets.UTF_8);
    byte[] digestInfo = digestInfo(message);
    System.out.flush();
    byte[] signature = Token.sign(0, session, digestInfo, 0);
    if (signature == null) throw new StepFailed("sign: the token gave no signature");
    say("5. sign: key 0 signed the SHA-256 digest of \"" + new String(message, StandardCharsets.UTF_8)
        + "\", a signature of " + signature.length + " bytes");

    System.out.flush();
    byte[] der = Token.getCert(0, slot, 0);
    if (der == null) throw new StepFailed("getCert: no certificate for key 0");
    X509Certificate certificate =
        (X509Certificate)
            CertificateFactory.getInstance("X.509").generateCertificate(new ByteArrayInputStream(der));
    PublicKey publicKey = certificate.getPublicKey();
    say("6. getCert: the token's certificate for key 0 is " + der.length + " bytes, subject "
        + certificate.getSubjectX500Principal() + ", valid until " + certificate.getNotAfter().toInstant());

    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(publicKey);
    verifier.update(message);
    if (!verifier.verify(signature)) {
      throw new StepFailed("the signature does not verify with the certificate's public key");
    }
    say("7. Java verified the signature (SHA256withRSA) with the public key of the token's own certificate");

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
    say("8. decrypt: Java encrypted \"" + new String(secret, StandardCharsets.UTF_8)
        + "\" for that certificate (RSA/ECB/PKCS1Padding) and key 0 decrypted it back");

    if (Token.logout(0, session) != 0) throw new StepFailed("logout: the session could not be closed");
    say("9. logout: logged out and closed the session");
  }

  private static byte[] digestInfo(byte[] message) throws Exception {
    byte[] digest = MessageDigest.getInstance("SHA-256").digest(message);
    byte[] encoded = Arrays.copyOf(SHA256_DIGEST_INFO_PREFIX, SHA256_DIGEST_INFO_PREFIX.length + digest.length);
    System.arraycopy(digest, 0, encoded, SHA256_DIGEST_INFO_PREFIX.length, digest.length);
    return encoded;
  }
}
