package example.signer;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Signature;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import java.util.Collections;
import qorvex.provider.KelvaneProvider;

/**
 * Signs a file with the first key on a PKCS #11 token that has a certificate: an RSA PKCS #1 v1.5
 * signature over its SHA-256, as {@code openssl dgst -sha256 -verify PUBLIC.pem -signature SIG FILE}
 * checks it. The PIN comes from the environment variable TOKEN_PIN.
 *
 * <pre>java example.signer.SignFile TOKEN FILE SIGNATURE     (TOKEN: slot=ID or label=LABEL)</pre>
 */
public final class SignFile {
  private SignFile() {
  }

  public static void main(String[] args) throws IOException {
    if (args.length != 3) {
      System.err.println("usage: SignFile TOKEN FILE SIGNATURE   (TOKEN: slot=ID or label=LABEL)");
      System.exit(2);
    }
    String pin = System.getenv("TOKEN_PIN");
    if (pin == null) {
      System.err.println("SignFile: set TOKEN_PIN to the token's PIN");
      System.exit(2);
    }
    try {
      Provider provider = new KelvaneProvider().configure(args[0]);
      KeyStore store = KeyStore.getInstance("KELVANE", provider);
      char[] pinChars = pin.toCharArray();
      try {
        store.load(null, pinChars);
      } finally {
        Arrays.fill(pinChars, '\0');
      }
      String alias = null;
      for (String name : Collections.list(store.aliases())) {
        if (store.isKeyEntry(name)) {
          alias = name;
          break;
        }
      }
      if (alias == null) {
        throw new GeneralSecurityException("no key with a certificate on the token (" + args[0] + ")");
      }
      Signature signer = Signature.getInstance("SHA256withRSA", provider);
      signer.initSign((PrivateKey) store.getKey(alias, null));
      try (InputStream in = Files.newInputStream(Path.of(args[1]))) {
        byte[] buffer = new byte[8192];
        for (int n; (n = in.read(buffer)) > 0; ) {
          signer.update(buffer, 0, n);
        }
      }
      Files.write(Path.of(args[2]), signer.sign());
      X509Certificate certificate = (X509Certificate) store.getCertificate(alias);
      // The native library prints the module's report on standard output: messages go to standard error.
      System.err.println(args[2] + ": signed " + args[1] + " as " + certificate.getSubjectX500Principal());
    } catch (GeneralSecurityException | IOException e) {
      System.err.println("SignFile: " + e + (e.getCause() == null ? "" : ": " + e.getCause()));
      System.exit(1);
    }
  }
}
