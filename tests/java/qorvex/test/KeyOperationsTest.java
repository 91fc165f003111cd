package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.PublicKey;
import java.security.Signature;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import javax.crypto.Cipher;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import qorvex.Token;

/**
 * sign and decrypt with the fixture's two RSA-2048 keys in a logged-in session: signatures that
 * Java verifies with the key's public half, ciphertexts from Java's Cipher that come back whole.
 * Key index 0 is k0 (the certificate's key), index 1 is k1. What the library prints on failure
 * is checked in PrintedLinesTest.
 */
@ExtendWith(SoftHsm.Started.class)
class KeyOperationsTest {
  private static PublicKey k0;
  private static PublicKey k1;
  private int session;

  @BeforeAll
  static void keys() {
    k0 = SoftHsm.k0PublicKey();
    k1 = SoftHsm.k1PublicKey();
  }

  @BeforeEach
  void logIn() {
    session = SoftHsm.login();
  }

  @AfterEach
  void logOut() {
    assertEquals(0, Token.logout(0, session), "logout");
  }

  static boolean verifies(String algorithm, PublicKey key, byte[] message, byte[] signature) {
    try {
      Signature verifier = Signature.getInstance(algorithm);
      verifier.initVerify(key);
      verifier.update(message);
      return verifier.verify(signature);
    } catch (GeneralSecurityException e) {
      throw new AssertionError(e);
    }
  }

  static byte[] encrypt(PublicKey key, byte[] plaintext) {
    try {
      Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      cipher.init(Cipher.ENCRYPT_MODE, key);
      return cipher.doFinal(plaintext);
    } catch (GeneralSecurityException e) {
      throw new AssertionError(e);
    }
  }

  @Test
  void signatureOfASha256DigestInfoVerifiesWithTheCertificatesKey() {
    byte[] message = "a message for key 0".getBytes(StandardCharsets.UTF_8);

    byte[] signature = Token.sign(0, session, DigestInfos.sha256(message), 0);

    assertNotNull(signature);
    assertEquals(SoftHsm.MODULUS_BYTES, signature.length);
    assertTrue(verifies("SHA256withRSA", k0, message, signature), "SHA256withRSA with cert0's key");
  }

  @Test
  void keyIndexOneSignsWithTheSecondPrivateKey() {
    byte[] message = "a message for key 1".getBytes(StandardCharsets.UTF_8);

    byte[] signature = Token.sign(0, session, DigestInfos.sha256(message), 1);

    assertNotNull(signature);
    assertEquals(SoftHsm.MODULUS_BYTES, signature.length);
    assertTrue(verifies("SHA256withRSA", k1, message, signature), "with k1's public key");
    assertFalse(verifies("SHA256withRSA", k0, message, signature), "not with k0's");
  }

  /** The bytes go to the module as they are; NONEwithRSA checks the raw PKCS #1 v1.5 block. */
  @Test
  void rawInputsUpToTheLongestThePaddingAllowsAreSignedAsGiven() {
    List<String> wrong = new ArrayList<>();
    for (int length : new int[] {0, 1, 35, SoftHsm.MODULUS_BYTES - 11}) {
      byte[] input = SoftHsm.counting(length);
      byte[] signature = Token.sign(0, session, input, 0);
      if (signature == null) {
        wrong.add(length + " bytes: null");
      } else if (!verifies("NONEwithRSA", k0, input, signature)) {
        wrong.add(length + " bytes: " + signature.length + "-byte signature that does not verify");
      }
    }
    assertEquals(List.of(), wrong);
  }

  /**
   * Plaintexts longer than 128 bytes as well: the whole output area is announced, and SoftHSM2
   * wants room for a full modulus before it decrypts at all.
   */
  @Test
  void decryptGivesBackWhatJavaEncryptedWithEitherKey() {
    List<String> wrong = new ArrayList<>();
    PublicKey[] keys = {k0, k1};
    for (int index = 0; index < keys.length; index++) {
      for (int length : new int[] {0, 16, 128, 129, 200, SoftHsm.MODULUS_BYTES - 11}) {
        byte[] plaintext = SoftHsm.counting(length);
        byte[] decrypted = Token.decrypt(0, session, encrypt(keys[index], plaintext), index);
        if (!Arrays.equals(plaintext, decrypted)) {
          wrong.add("key " + index + ", " + length + " bytes: " + SoftHsm.describe(decrypted));
        }
      }
    }
    assertEquals(List.of(), wrong);
  }

  @Test
  void aKeyIndexPastTheLastPrivateKeyOrNegativeGivesNull() {
    byte[] digestInfo = DigestInfos.sha256(new byte[] {1});
    byte[] ciphertext = encrypt(k0, new byte[] {1});
    List<String> wrong = new ArrayList<>();
    for (int index : new int[] {2, 3, 20, -1, Integer.MIN_VALUE}) {
      byte[] signature = Token.sign(0, session, digestInfo, index);
      if (signature != null) wrong.add("sign, index " + index + ": " + SoftHsm.describe(signature));
      byte[] plaintext = Token.decrypt(0, session, ciphertext, index);
      if (plaintext != null) wrong.add("decrypt, index " + index + ": " + SoftHsm.describe(plaintext));
    }
    assertEquals(List.of(), wrong);
    assertArrayEquals(new byte[] {1}, Token.decrypt(0, session, ciphertext, 0), "index 0 still works");
  }

  /** SoftHSM2 ends an operation it refused; the session serves the next one. */
  @Test
  void theSessionStillWorksAfterTheModuleRefusedAnOperation() {
    assertNull(Token.sign(0, session, SoftHsm.counting(SoftHsm.MODULUS_BYTES - 10), 0), "input too long");
    assertNull(Token.decrypt(0, session, new byte[SoftHsm.MODULUS_BYTES], 0), "no valid ciphertext");

    byte[] message = {42};
    byte[] signature = Token.sign(0, session, DigestInfos.sha256(message), 0);
    assertNotNull(signature);
    assertTrue(verifies("SHA256withRSA", k0, message, signature));
    assertArrayEquals(message, Token.decrypt(0, session, encrypt(k0, message), 0));
  }
}
