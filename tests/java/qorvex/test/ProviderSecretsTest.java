package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.sun.management.HotSpotDiagnosticMXBean;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.Key;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.PublicKey;
import java.security.Security;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.Random;
import javax.crypto.Cipher;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import qorvex.Token;

/**
 * What the provider leaves in the JVM's heap of the secrets that pass through it: the PIN's digest
 * that its login keeps, and the bytes a decryption or an unwrapping gives back.
 */
class ProviderSecretsTest {
  private static Provider provider;
  private static KeyStore store;

  @BeforeAll
  static void setUp() {
    assertTrue(Token.isStarted() || Token.initialize() == 0, "the application's own initialize");
    provider = ProviderToken.provider();
    Security.addProvider(provider);
    store = ProviderToken.load(provider, ProviderToken.PIN);
  }

  @AfterAll
  static void tearDown() {
    Security.removeProvider(provider.getName());
  }

  // ---- the PIN's digest ----

  private static Class<?> tokenState() throws ClassNotFoundException {
    return Class.forName("qorvex.provider.TokenState");
  }

  /** The digest the provider makes of a PIN in this process. */
  static byte[] pinDigest(byte[] pin) throws ReflectiveOperationException {
    Method digest = tokenState().getDeclaredMethod("pinDigest", byte[].class);
    digest.setAccessible(true);
    return (byte[]) digest.invoke(null, (Object) pin);
  }

  /** A JVM of its own: prints its digest of the PIN given, in hex. */
  public static final class DigestInAnotherProcess {
    public static void main(String[] args) throws ReflectiveOperationException {
      System.out.print(HexFormat.of().formatHex(pinDigest(ProviderToken.utf8(args[0]))));
    }
  }

  private static byte[] heldDigest() throws ReflectiveOperationException {
    Field logins = tokenState().getDeclaredField("logins");
    logins.setAccessible(true);
    Object login = ((Map<?, ?>) logins.get(null)).get(ProviderToken.SLOT);
    assertNotNull(login, "no login held on the provider token");
    Field digest = login.getClass().getDeclaredField("pinDigest");
    digest.setAccessible(true);
    return (byte[]) digest.get(login);
  }

  @Test
  void theHeldPinDigestIsKeyedAfreshInEachProcess() throws Exception {
    byte[] pin = ProviderToken.utf8(ProviderToken.PIN);
    byte[] held = heldDigest();
    assertArrayEquals(pinDigest(pin), held, "the login does not keep this process's digest of its PIN");
    assertFalse(Arrays.equals(MessageDigest.getInstance("SHA-256").digest(pin), held), "the digest is SHA-256(PIN)");

    ChildJvm.Result other = ChildJvm.run(DigestInAnotherProcess.class, ProviderToken.PIN);
    assertEquals(0, other.exitCode, other::toString);
    assertEquals(held.length * 2, other.stdout().length(), other::toString);
    assertNotEquals(HexFormat.of().formatHex(held), other.stdout(),
        "another process makes the same digest of the PIN: it can be computed from the PIN alone");
  }

  // ---- decrypted bytes ----

  /** One way to get a secret back from the token: what the caller then holds, a byte[] or a Key. */
  private interface Recovery {
    Object from(Cipher cipher, PrivateKey key, byte[] ciphertext) throws GeneralSecurityException;
  }

  private record Way(String name, Recovery recovery) {}

  private static final int SECRET_BYTES = 32;

  private static final List<Way> WAYS = List.of(
      new Way("doFinal's own array", (cipher, key, ciphertext) -> {
        cipher.init(Cipher.DECRYPT_MODE, key);
        return cipher.doFinal(ciphertext);
      }),
      new Way("doFinal into the caller's array", (cipher, key, ciphertext) -> {
        cipher.init(Cipher.DECRYPT_MODE, key);
        byte[] output = new byte[SECRET_BYTES];
        assertEquals(SECRET_BYTES, cipher.doFinal(ciphertext, 0, ciphertext.length, output, 0));
        return output;
      }),
      new Way("unwrap, as the key's own copy", (cipher, key, ciphertext) -> {
        cipher.init(Cipher.UNWRAP_MODE, key);
        return cipher.unwrap(ciphertext, "AES", Cipher.SECRET_KEY);
      }));

  /**
   * Each way leaves the secret in the heap once, where the caller holds it: a heap dump, which
   * keeps objects no longer reachable, shows every other copy. The secret is made from a seed, so
   * that the test needs no copy of its own while the dump is taken.
   */
  @Test
  void aSecretFromTheTokenIsInTheHeapOnlyWhereTheCallerHoldsIt(@TempDir Path dir) throws Exception {
    PrivateKey alice = (PrivateKey) store.getKey(ProviderToken.ALICE, null);
    PublicKey certified = ProviderToken.certificate("alice").getPublicKey();
    List<String> wrong = new ArrayList<>();
    long seed = new Random().nextLong();
    for (Way way : WAYS) {
      seed++;
      byte[] ciphertext = encrypt(certified, seed);
      Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding", provider);
      // The encryption's own copies of the secret are garbage; they go before the secret returns.
      System.gc();
      Object held = way.recovery().from(cipher, alice, ciphertext);
      Path dump = dir.resolve(way.name().replaceAll("[^a-z]", "-") + ".hprof");
      ManagementFactory.getPlatformMXBean(HotSpotDiagnosticMXBean.class).dumpHeap(dump.toString(), false);

      byte[] secret = secret(seed);
      byte[] recovered = held instanceof Key ? ((Key) held).getEncoded() : (byte[]) held;
      if (!Arrays.equals(secret, recovered)) {
        wrong.add(way.name() + ": not the secret");
        continue;
      }
      int copies = occurrences(Files.readAllBytes(dump), secret);
      Files.delete(dump);
      if (copies != 1) wrong.add(way.name() + ": " + copies + " copies of the secret in the heap, not 1");
    }
    assertEquals(List.of(), wrong);
  }

  private static byte[] secret(long seed) {
    byte[] secret = new byte[SECRET_BYTES];
    new Random(seed).nextBytes(secret);
    return secret;
  }

  private static byte[] encrypt(PublicKey key, long seed) throws GeneralSecurityException {
    byte[] secret = secret(seed);
    try {
      Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      cipher.init(Cipher.ENCRYPT_MODE, key);
      return cipher.doFinal(secret);
    } finally {
      Arrays.fill(secret, (byte) 0);
    }
  }

  private static int occurrences(byte[] haystack, byte[] needle) {
    int count = 0;
    for (int i = 0; i + needle.length <= haystack.length; i++) {
      if (haystack[i] == needle[0] && Arrays.equals(haystack, i, i + needle.length, needle, 0, needle.length)) count++;
    }
    return count;
  }
}
