package qorvex.provider;

import java.io.ByteArrayOutputStream;
import java.security.InvalidKeyException;
import java.security.InvalidParameterException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.PublicKey;
import java.security.Security;
import java.security.Signature;
import java.security.SignatureException;
import java.security.SignatureSpi;
import java.util.Arrays;

/**
 * RSA PKCS #1 v1.5 signatures with a token key: the message is hashed here, and the token signs
 * the DER DigestInfo of the hash ({@code NONEwithRSA}: the caller's DigestInfo as it is).
 * Verifying goes to a JDK provider.
 */
final class TokenSignature extends SignatureSpi {
  /** The DER DigestInfo prefix of each hash, the hash's bytes following it. */
  private static byte[] prefix(String digest) {
    switch (digest) {
      case "SHA-1":
        return bytes(0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14);
      case "SHA-224":
        return sha2(0x2d, 0x04, 0x1c);
      case "SHA-256":
        return sha2(0x31, 0x01, 0x20);
      case "SHA-384":
        return sha2(0x41, 0x02, 0x30);
      case "SHA-512":
        return sha2(0x51, 0x03, 0x40);
      default:
        throw new IllegalArgumentException(digest);
    }
  }

  private static byte[] sha2(int length, int oid, int hashLength) {
    return bytes(0x30, length, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, oid, 0x05,
        0x00, 0x04, hashLength);
  }

  private static byte[] bytes(int... values) {
    byte[] bytes = new byte[values.length];
    for (int i = 0; i < values.length; i++) bytes[i] = (byte) values[i];
    return bytes;
  }

  static byte[] digestInfo(String digest, byte[] hash) {
    byte[] prefix = prefix(digest);
    byte[] info = Arrays.copyOf(prefix, prefix.length + hash.length);
    System.arraycopy(hash, 0, info, prefix.length, hash.length);
    return info;
  }

  static TokenSignature forAlgorithm(String algorithm) throws NoSuchAlgorithmException {
    if (!algorithm.endsWith("withRSA")) throw new NoSuchAlgorithmException(algorithm);
    String digest = algorithm.startsWith("NONE") ? null : "SHA-" + algorithm.substring(3, algorithm.indexOf("with"));
    return new TokenSignature(algorithm, digest);
  }

  private final String algorithm;
  /** The hash, or null for NONEwithRSA. */
  private final String digestName;
  private MessageDigest digest;
  private ByteArrayOutputStream data;
  private TokenPrivateKey key;
  private Signature verifier;

  private TokenSignature(String algorithm, String digestName) {
    this.algorithm = algorithm;
    this.digestName = digestName;
  }

  @Override
  protected void engineInitSign(PrivateKey privateKey) throws InvalidKeyException {
    if (!(privateKey instanceof TokenPrivateKey)) {
      throw new InvalidKeyException("Kelvane signs only with keys of its key store, not with " + describe(privateKey));
    }
    key = (TokenPrivateKey) privateKey;
    verifier = null;
    reset();
  }

  @Override
  protected void engineInitVerify(PublicKey publicKey) throws InvalidKeyException {
    key = null;
    verifier = jdkVerifier(publicKey);
  }

  private Signature jdkVerifier(PublicKey publicKey) throws InvalidKeyException {
    InvalidKeyException failure = new InvalidKeyException("no JDK provider verifies " + algorithm + " with " + describe(publicKey));
    // Every other provider: the JDK's NONEwithRSA is no Signature service but its RSA cipher.
    for (Provider provider : Security.getProviders()) {
      if (provider instanceof KelvaneProvider) continue;
      try {
        Signature signature = Signature.getInstance(algorithm, provider);
        signature.initVerify(publicKey);
        return signature;
      } catch (NoSuchAlgorithmException | InvalidKeyException e) {
        failure.addSuppressed(e);
      }
    }
    throw failure;
  }

  private static String describe(Object key) {
    return key == null ? "no key" : "a " + key.getClass().getName();
  }

  private void reset() throws InvalidKeyException {
    if (digestName == null) {
      data = new ByteArrayOutputStream();
      return;
    }
    try {
      if (digest == null) digest = MessageDigest.getInstance(digestName);
      digest.reset();
    } catch (NoSuchAlgorithmException e) {
      throw new InvalidKeyException(digestName + " is missing from the JDK", e);
    }
  }

  @Override
  protected void engineUpdate(byte b) throws SignatureException {
    engineUpdate(new byte[] {b}, 0, 1);
  }

  @Override
  protected void engineUpdate(byte[] b, int off, int len) throws SignatureException {
    if (verifier != null) {
      verifier.update(b, off, len);
    } else if (key == null) {
      throw new SignatureException("the signature is not initialised");
    } else if (digest != null) {
      digest.update(b, off, len);
    } else {
      data.write(b, off, len);
    }
  }

  @Override
  protected byte[] engineSign() throws SignatureException {
    if (key == null) throw new SignatureException("the signature is not initialised for signing");
    byte[] input;
    if (digest != null) {
      input = digestInfo(digestName, digest.digest());
    } else {
      input = data.toByteArray();
      data.reset();
      if (input.length > key.modulusBytes() - 11) {
        throw new SignatureException("NONEwithRSA takes at most " + (key.modulusBytes() - 11) + " bytes with " + key
            + ", not " + input.length);
      }
    }
    return TokenState.sign(key, input);
  }

  @Override
  protected boolean engineVerify(byte[] signature) throws SignatureException {
    if (verifier == null) throw new SignatureException("the signature is not initialised for verifying");
    return verifier.verify(signature);
  }

  @Override
  @Deprecated
  protected void engineSetParameter(String param, Object value) {
    throw new InvalidParameterException(algorithm + " takes no parameters");
  }

  @Override
  @Deprecated
  protected Object engineGetParameter(String param) {
    throw new InvalidParameterException(algorithm + " takes no parameters");
  }
}
