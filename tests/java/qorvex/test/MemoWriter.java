package qorvex.test;

import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import qorvex.provider.KelvaneProvider;

/**
 * A JVM that writes the provider's pairing memo again and again, for a test that runs two of
 * them at once: COUNT tokens, each a fake slot with one certificate and no private key, serial
 * numbers PREFIX0, PREFIX1, ...; each load proves the certificate keyless and records it.
 *
 * <p>Arguments: CERTIFICATE.der PREFIX COUNT.
 */
public final class MemoWriter {
  private MemoWriter() {}

  public static void main(String[] args) throws Exception {
    byte[] der = Files.readAllBytes(Path.of(args[0]));
    int count = Integer.parseInt(args[2]);
    FakeModule.reset();
    for (int i = 0; i < count; i++) {
      long slot = 0x200 + i;
      FakeModule.addSlot(slot, true);
      FakeModule.setTokenIdentity(slot, "memo writer", args[1] + i);
      FakeModule.addRsaPublicKey(slot, new byte[] {1});
      FakeModule.addCertificate(slot, new byte[] {1}, der);
      KeyStore store = KeyStore.getInstance("KELVANE", new KelvaneProvider().configure("slot=" + slot));
      store.load(null, "1234".toCharArray());
      if (store.isKeyEntry(store.aliases().nextElement())) throw new AssertionError("a certificate without key became a key entry");
    }
  }
}
