package qorvex.provider;

import java.io.ByteArrayOutputStream;
import java.security.InvalidKeyException;
import java.security.InvalidParameterException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.PrivateKey;
import java.security.PublicKey;
import java.security.Signature;
import java.security.SignatureException;
import java.security.SignatureSpi;

/**
 * RSA PKCS #1 v1.5 signatures with a token key: the message is hashed here, and the token signs
 * the DER DigestInfo of the hash ({@code NONEwithRSA}: the caller's DigestInfo as it is).
 * Verifying goes to a JDK provider.
 */
final class TokenSignature extends SignatureSpi {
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

  // The JDK chooses the provider on initVerify, by the key: Kelvane's services take only token
  // keys, so a public key goes to another provider (for NONEwithRSA, to an RSA cipher).
  private Signature jdkVerifier(PublicKey publicKey) throws InvalidKeyException {
    try {
      Signature signature = Signature.getInstance(algorithm);
      signature.initVerify(publicKey);
      return signature;
    } catch (NoSuchAlgorithmException | InvalidKeyException e) {
      throw new InvalidKeyException("no JDK provider verifies " + algorithm + " with " + describe(publicKey), e);
    }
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
      input = DigestInfo.encode(digestName, digest.digest());
    } else {
      input = data.toByteArray();
      data.reset();
      if (input.length > key.modulusBytes() - 11) {
        throw new SignatureException("NONEwithRSA takes at most " + (key.modulusBytes() - 11) + " bytes with " + key
            + ", not " + input.length);
      }
    }
    return key.sign(input);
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
