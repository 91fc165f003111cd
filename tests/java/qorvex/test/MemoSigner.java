package qorvex.test;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Signature;
import java.security.cert.X509Certificate;
import qorvex.provider.KelvaneProvider;

/**
 * A fresh JVM's signature through the provider, as an application makes it: loads the key store,
 * signs a message with one alias's key, and checks the signature with a certificate file that
 * did not come from the token. Exit status 0 and "verified" on standard error; 3 and the
 * exception when the provider refused; 4 when it returned a signature that does not verify.
 *
 * <p>Arguments: PROVIDER-ARGUMENT PIN ALIAS CERTIFICATE.der.
 */
public final class MemoSigner {
  private MemoSigner() {}

  public static void main(String[] args) throws Exception {
    byte[] message = "signed by a fresh JVM".getBytes(StandardCharsets.UTF_8);
    X509Certificate certificate = Fixture.certificate(Files.readAllBytes(Path.of(args[3])), args[3]);
    byte[] signature;
    try {
      Provider provider = new KelvaneProvider().configure(args[0]);
      KeyStore store = KeyStore.getInstance("KELVANE", provider);
      store.load(null, args[1].toCharArray());
      PrivateKey key = (PrivateKey) store.getKey(args[2], null);
      if (key == null) throw new GeneralSecurityException("no key entry '" + args[2] + "'");
      Signature signer = Signature.getInstance("SHA256withRSA", provider);
      signer.initSign(key);
      signer.update(message);
      signature = signer.sign();
    } catch (GeneralSecurityException | java.io.IOException e) {
      System.err.println("refused: " + e);
      System.exit(3);
      return;
    }
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(certificate.getPublicKey());
    verifier.update(message);
    if (!verifier.verify(signature)) {
      System.err.println("a signature that the certificate does not verify");
      System.exit(4);
    }
    System.err.println("verified");
  }
}
