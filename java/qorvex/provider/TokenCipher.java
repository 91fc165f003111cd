package qorvex.provider;

import java.io.ByteArrayOutputStream;
import java.security.AlgorithmParameters;
import java.security.InvalidAlgorithmParameterException;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.security.spec.AlgorithmParameterSpec;
import java.util.Arrays;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.crypto.CipherSpi;
import javax.crypto.IllegalBlockSizeException;
import javax.crypto.NoSuchPaddingException;
import javax.crypto.ShortBufferException;
import javax.crypto.spec.SecretKeySpec;

/**
 * RSA/ECB/PKCS1Padding decryption (and unwrapping) with a token key. Encryption needs only the
 * public key and stays with the JDK's providers.
 */
final class TokenCipher extends CipherSpi {
  private TokenPrivateKey key;
  private int mode;
  private final ByteArrayOutputStream input = new ByteArrayOutputStream();

  @Override
  protected void engineSetMode(String mode) throws NoSuchAlgorithmException {
    if (!mode.equalsIgnoreCase("ECB")) throw new NoSuchAlgorithmException("Kelvane's RSA cipher has only mode ECB, not " + mode);
  }

  @Override
  protected void engineSetPadding(String padding) throws NoSuchPaddingException {
    if (!padding.equalsIgnoreCase("PKCS1Padding")) {
      throw new NoSuchPaddingException("Kelvane's RSA cipher has only PKCS1Padding, not " + padding);
    }
  }

  @Override
  protected void engineInit(int opmode, Key key, SecureRandom random) throws InvalidKeyException {
    if (opmode != Cipher.DECRYPT_MODE && opmode != Cipher.UNWRAP_MODE) {
      throw new InvalidKeyException("Kelvane's RSA cipher only decrypts and unwraps with a token key; encrypt with"
          + " the certificate's public key through the JDK's providers");
    }
    if (!(key instanceof TokenPrivateKey)) {
      throw new InvalidKeyException("Kelvane decrypts only with keys of its key store, not with "
          + (key == null ? "no key" : "a " + key.getClass().getName()));
    }
    this.key = (TokenPrivateKey) key;
    this.mode = opmode;
    input.reset();
  }

  @Override
  protected void engineInit(int opmode, Key key, AlgorithmParameterSpec params, SecureRandom random)
      throws InvalidKeyException, InvalidAlgorithmParameterException {
    if (params != null) throw new InvalidAlgorithmParameterException("RSA/ECB/PKCS1Padding takes no parameters");
    engineInit(opmode, key, random);
  }

  @Override
  protected void engineInit(int opmode, Key key, AlgorithmParameters params, SecureRandom random)
      throws InvalidKeyException, InvalidAlgorithmParameterException {
    if (params != null) throw new InvalidAlgorithmParameterException("RSA/ECB/PKCS1Padding takes no parameters");
    engineInit(opmode, key, random);
  }

  @Override
  protected byte[] engineUpdate(byte[] data, int offset, int length) {
    if (length > 0) input.write(data, offset, length);
    return new byte[0];
  }

  @Override
  protected int engineUpdate(byte[] data, int offset, int length, byte[] output, int outputOffset) {
    engineUpdate(data, offset, length);
    return 0;
  }

  @Override
  protected byte[] engineDoFinal(byte[] data, int offset, int length) throws IllegalBlockSizeException, BadPaddingException {
    if (key == null || mode != Cipher.DECRYPT_MODE) throw new IllegalStateException("the cipher is not initialised for decrypting");
    return decrypt(data, offset, length);
  }

  private byte[] decrypt(byte[] data, int offset, int length) throws IllegalBlockSizeException, BadPaddingException {
    engineUpdate(data, offset, length);
    byte[] ciphertext = input.toByteArray();
    input.reset();
    if (ciphertext.length != key.modulusBytes()) {
      throw new IllegalBlockSizeException("a ciphertext of " + key + " has " + key.modulusBytes() + " bytes, not " + ciphertext.length);
    }
    return key.decrypt(ciphertext);
  }

  @Override
  protected int engineDoFinal(byte[] data, int offset, int length, byte[] output, int outputOffset)
      throws ShortBufferException, IllegalBlockSizeException, BadPaddingException {
    byte[] plaintext = engineDoFinal(data, offset, length);
    try {
      if (output.length - outputOffset < plaintext.length) {
        throw new ShortBufferException(plaintext.length + " bytes of plaintext, room for " + (output.length - outputOffset));
      }
      System.arraycopy(plaintext, 0, output, outputOffset, plaintext.length);
      return plaintext.length;
    } finally {
      Arrays.fill(plaintext, (byte) 0); // the caller's array holds the plaintext now, or nothing does
    }
  }

  @Override
  protected Key engineUnwrap(byte[] wrappedKey, String algorithm, int type) throws InvalidKeyException, NoSuchAlgorithmException {
    if (key == null || mode != Cipher.UNWRAP_MODE) throw new IllegalStateException("the cipher is not initialised for unwrapping");
    if (type != Cipher.SECRET_KEY) throw new InvalidKeyException("Kelvane unwraps only secret keys");
    byte[] encoded;
    try {
      encoded = decrypt(wrappedKey, 0, wrappedKey.length);
    } catch (IllegalBlockSizeException | BadPaddingException e) {
      throw new InvalidKeyException(e.getMessage(), e);
    }
    try {
      return new SecretKeySpec(encoded, algorithm);
    } finally {
      Arrays.fill(encoded, (byte) 0); // the key keeps a copy of its own
    }
  }

  @Override
  protected int engineGetBlockSize() {
    return 0;
  }

  @Override
  protected int engineGetOutputSize(int inputLen) {
    return key == null ? 0 : key.modulusBytes();
  }

  @Override
  protected int engineGetKeySize(Key key) throws InvalidKeyException {
    if (!(key instanceof TokenPrivateKey)) throw new InvalidKeyException("not a Kelvane key");
    return ((TokenPrivateKey) key).getModulus().bitLength();
  }

  @Override
  protected byte[] engineGetIV() {
    return null;
  }

  @Override
  protected AlgorithmParameters engineGetParameters() {
    return null;
  }
}
