package qorvex.provider;

import java.io.IOException;
import java.io.NotSerializableException;
import java.io.ObjectOutputStream;
import java.math.BigInteger;
import java.security.PrivateKey;
import java.security.SignatureException;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAKey;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.AlgorithmParameterSpec;
import javax.crypto.BadPaddingException;

/**
 * An RSA private key on a token: the login it is used under, the certificate of its public half,
 * and the key store load whose pairing gives its private-key index. Nothing secret is in it, and
 * it cannot leave the process: it has no encoding and does not serialise.
 */
final class TokenPrivateKey implements PrivateKey, RSAKey {
  private static final long serialVersionUID = 1L;

  final transient TokenState.Login login;
  final String alias;
  final transient X509Certificate certificate;
  private final transient TokenEntries entries;

  TokenPrivateKey(TokenState.Login login, TokenEntries entries, String alias, X509Certificate certificate) {
    this.login = login;
    this.entries = entries;
    this.alias = alias;
    this.certificate = certificate;
  }

  /** The private-key index the pairing gives now, or -1 when no key holds the certificate. */
  int keyIndex() {
    return entries.indexOf(alias);
  }

  byte[] sign(byte[] data) throws SignatureException {
    return entries.sign(this, data);
  }

  byte[] decrypt(byte[] ciphertext) throws BadPaddingException {
    return entries.decrypt(this, ciphertext);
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
    return "key '" + alias + "' (private key index " + keyIndex() + ") of " + login.token;
  }

  private void writeObject(ObjectOutputStream out) throws IOException {
    throw new NotSerializableException("a token key stays with its token: " + this);
  }
}
