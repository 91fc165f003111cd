package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.security.KeyStore;
import java.security.KeyStoreException;
import org.junit.jupiter.api.Test;
import qorvex.provider.KelvaneProvider;

/** In a JVM whose library search path holds no OmbrelPKCS11.dll. */
class ProviderNoModuleTest {
  @Test
  void aLoadWithoutModuleSaysWhatIsMissing() throws Exception {
    KeyStore store = KeyStore.getInstance("KELVANE", new KelvaneProvider());
    for (int attempt = 0; attempt < 2; attempt++) {
      IOException missing = assertThrows(IOException.class, () -> store.load(null, "1234".toCharArray()));
      assertTrue(missing.getMessage().startsWith("the PKCS #11 module OmbrelPKCS11.dll did not start: it is not in the library"
          + " search path (PATH on Windows, LD_LIBRARY_PATH on Linux)"), missing.getMessage());
      assertTrue(missing.getCause() instanceof KeyStoreException, String.valueOf(missing.getCause()));
    }
  }
}
