package qorvex.provider;

import java.io.IOException;
import java.io.NotSerializableException;
import java.io.ObjectOutputStream;
import java.math.BigInteger;
import java.security.PrivateKey;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAKey;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.AlgorithmParameterSpec;

/**
 * An RSA private key on a token: the login it is used under, its private-key index, and the
 * certificate proven to hold its public half. Nothing secret is in it, and it cannot leave the
 * process: it has no encoding and does not serialise.
 */
final class TokenPrivateKey implements PrivateKey, RSAKey {
  private static final long serialVersionUID = 1L;

  final transient TokenState.Login login;
  final int keyIndex;
  final String alias;
  private final transient X509Certificate certificate;

  TokenPrivateKey(TokenState.Login login, int keyIndex, String alias, X509Certificate certificate) {
    this.login = login;
    this.keyIndex = keyIndex;
    this.alias = alias;
    this.certificate = certificate;
  }

  @Override
  public BigInteger getModulus() {
    return ((RSAPublicKey) certificate.getPublicKey()).getModulus();
  }

  /**
   * None: a PKCS #1 v1.5 key. Declared here because from JDK 22 on both PrivateKey (through
   * AsymmetricKey) and RSAKey bring a default, and a class that inherits two must choose.
   */
  @Override
  public AlgorithmParameterSpec getParams() {
    return null;
  }

  /** Bytes of a signature or ciphertext of this key. */
  int modulusBytes() {
    return (getModulus().bitLength() + 7) / 8;
  }

  @Override
  public String getAlgorithm() {
    return "RSA";
  }

  /** None: the key does not leave the token. */
  @Override
  public String getFormat() {
    return null;
  }

  @Override
  public byte[] getEncoded() {
    return null;
  }

  @Override
  public String toString() {
    return "key '" + alias + "' (private key index " + keyIndex + ") of " + login.token;
  }

  private void writeObject(ObjectOutputStream out) throws IOException {
    throw new NotSerializableException("a token key stays with its token: " + this);
  }
}
