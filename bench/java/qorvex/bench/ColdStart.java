package qorvex.bench;

import java.nio.charset.StandardCharsets;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.Signature;

/**
 * A fresh JVM's way to its first verified signature: the provider loaded and configured, the key
 * store loaded, one SHA256withRSA signature made and verified with the certificate.
 *
 * <p>Arguments: {@code kelvane label=LABEL PIN ALIAS} or {@code sun CONFIG-FILE PIN ALIAS}.
 */
public final class ColdStart {
  private ColdStart() {}

  public static void main(String[] args) throws Exception {
    Provider provider = args[0].equals("kelvane")
        ? new qorvex.provider.KelvaneProvider().configure(args[1])
        : Security.getProvider("SunPKCS11").configure(args[1]);
    KeyStore store = KeyStore.getInstance("PKCS11", provider);
    store.load(null, args[2].toCharArray());
    PrivateKey key = (PrivateKey) store.getKey(args[3], null);
    byte[] message = "cold start".getBytes(StandardCharsets.UTF_8);
    Signature signer = Signature.getInstance("SHA256withRSA", provider);
    signer.initSign(key);
    signer.update(message);
    byte[] signature = signer.sign();
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(store.getCertificate(args[3]).getPublicKey());
    verifier.update(message);
    if (!verifier.verify(signature)) throw new IllegalStateException("the signature does not verify");
  }
}
