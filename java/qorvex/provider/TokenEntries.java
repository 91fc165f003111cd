package qorvex.provider;

import java.io.ByteArrayInputStream;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.KeyStoreException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.cert.Certificate;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * What one load of the key store found on a token: its certificates under their aliases, and
 * which private key holds each one. Keys are paired by proof of possession, as far as a caller's
 * question needs: key index after key index signs one fixed DigestInfo, and each signature is
 * checked against the public keys of the certificates not yet paired. Pairing stops once every
 * certificate has its key, or the last index has been tried.
 *
 * <p>Aliases are the certificates' subject common names (the whole subject where there is
 * none). Certificates that share a name get, after it, " #" and the first eight hexadecimal
 * digits of their SHA-256 fingerprint, so that an alias does not depend on the token's order.
 */
final class TokenEntries {
  /** The DigestInfo that proof signatures sign: the SHA-256 of a fixed text. */
  private static final byte[] PROOF = DigestInfo.encode("SHA-256",
      sha256("kelvane key pairing proof".getBytes(StandardCharsets.US_ASCII)));

  final TokenState.Identity token;
  /** Null without a PIN: certificates only. */
  private final TokenState.Login login;
  /** Read-only, from {@link #byAlias(List)}; shared by the entries of one load. */
  private final Map<String, X509Certificate> byAlias;
  private final Map<String, Integer> keyIndexes = new HashMap<>();
  private final Map<String, TokenPrivateKey> keys = new HashMap<>();
  private int nextKeyIndex;
  private int signatures;

  TokenEntries(TokenState.Identity token, Map<String, X509Certificate> byAlias, TokenState.Login login) {
    this.token = token;
    this.byAlias = byAlias;
    this.login = login;
  }

  /** The certificates, parsed, under their aliases in the token's order; a copy read twice counts once. */
  static Map<String, X509Certificate> byAlias(List<byte[]> ders) throws CertificateException {
    CertificateFactory factory = CertificateFactory.getInstance("X.509");
    List<X509Certificate> certificates = new ArrayList<>();
    for (byte[] der : ders) {
      X509Certificate certificate = (X509Certificate) factory.generateCertificate(new ByteArrayInputStream(der));
      if (!certificates.contains(certificate)) certificates.add(certificate);
    }
    Map<String, Integer> nameCount = new HashMap<>();
    for (X509Certificate certificate : certificates) {
      String name = nameOf(certificate);
      Integer count = nameCount.get(name);
      nameCount.put(name, count == null ? 1 : count + 1);
    }
    Map<String, X509Certificate> byAlias = new LinkedHashMap<>();
    for (X509Certificate certificate : certificates) {
      String name = nameOf(certificate);
      String alias = nameCount.get(name) == 1 ? name : name + " #" + fingerprint(certificate);
      byAlias.putIfAbsent(alias, certificate);
    }
    return Collections.unmodifiableMap(byAlias);
  }

  List<String> aliases() {
    return new ArrayList<>(byAlias.keySet());
  }

  X509Certificate certificate(String alias) {
    return byAlias.get(alias);
  }

  String aliasOf(Certificate certificate) {
    for (Map.Entry<String, X509Certificate> entry : byAlias.entrySet()) {
      if (entry.getValue().equals(certificate)) return entry.getKey();
    }
    return null;
  }

  /** The private key proven to hold the alias's certificate, or null. */
  synchronized TokenPrivateKey key(String alias) throws KeyStoreException {
    X509Certificate certificate = byAlias.get(alias);
    if (certificate == null || login == null) return null;
    TokenPrivateKey key = keys.get(alias);
    if (key != null) return key;
    Integer index = pairUntil(alias);
    if (index == null) return null;
    key = new TokenPrivateKey(login, index, alias, certificate);
    keys.put(alias, key);
    return key;
  }

  /**
   * Pairs up to the first proof signature, which shows that the login's session still works;
   * false when no key index gave one although a certificate waits for its key.
   */
  synchronized boolean proveFirstKey() throws KeyStoreException {
    while (signatures == 0 && nextKeyIndex < TokenState.KEY_INDEXES && unpairedRemain()) proveNext();
    return signatures > 0 || !unpairedRemain();
  }

  private Integer pairUntil(String alias) throws KeyStoreException {
    while (!keyIndexes.containsKey(alias) && nextKeyIndex < TokenState.KEY_INDEXES && unpairedRemain()) proveNext();
    return keyIndexes.get(alias);
  }

  /** One proof signature with the next key index, checked against every certificate still unpaired. */
  private void proveNext() throws KeyStoreException {
    int index = nextKeyIndex++;
    byte[] signature = TokenState.proofSignature(login, PROOF, index);
    if (signature == null) return;
    signatures++;
    for (Map.Entry<String, X509Certificate> entry : byAlias.entrySet()) {
      if (!keyIndexes.containsKey(entry.getKey()) && proves(signature, entry.getValue())) {
        keyIndexes.put(entry.getKey(), index);
      }
    }
  }

  private boolean unpairedRemain() {
    for (Map.Entry<String, X509Certificate> entry : byAlias.entrySet()) {
      if (!keyIndexes.containsKey(entry.getKey()) && entry.getValue().getPublicKey() instanceof RSAPublicKey) return true;
    }
    return false;
  }

  /** Whether the signature is the proof DigestInfo's, PKCS #1 v1.5, under the certificate's key. */
  private static boolean proves(byte[] signature, X509Certificate certificate) {
    if (!(certificate.getPublicKey() instanceof RSAPublicKey)) return false;
    RSAPublicKey key = (RSAPublicKey) certificate.getPublicKey();
    BigInteger modulus = key.getModulus();
    int length = (modulus.bitLength() + 7) / 8;
    if (signature.length != length || length < PROOF.length + 11) return false;
    BigInteger s = new BigInteger(1, signature);
    if (s.compareTo(modulus) >= 0) return false;
    byte[] block = s.modPow(key.getPublicExponent(), modulus).toByteArray();
    byte[] expected = new byte[length];
    expected[1] = 1;
    Arrays.fill(expected, 2, length - PROOF.length - 1, (byte) 0xFF);
    System.arraycopy(PROOF, 0, expected, length - PROOF.length, PROOF.length);
    // toByteArray drops the leading zero bytes of the block.
    byte[] padded = new byte[length];
    int copy = Math.min(block.length, length);
    System.arraycopy(block, block.length - copy, padded, length - copy, copy);
    return MessageDigest.isEqual(padded, expected);
  }

  /**
   * The certificate, then its issuer's, and so on, as far as the issuers' certificates are on
   * the token.
   */
  Certificate[] chain(String alias) {
    X509Certificate current = byAlias.get(alias);
    if (current == null) return null;
    List<X509Certificate> chain = new ArrayList<>();
    chain.add(current);
    while (!current.getIssuerX500Principal().equals(current.getSubjectX500Principal())) {
      X509Certificate issuer = issuerOf(current, chain);
      if (issuer == null) break;
      chain.add(issuer);
      current = issuer;
    }
    return chain.toArray(new Certificate[0]);
  }

  /**
   * The certificate on the token that issued this one: the one whose subject is the issuer's
   * name, or among several such, the one whose key verifies it.
   */
  private X509Certificate issuerOf(X509Certificate certificate, List<X509Certificate> seen) {
    List<X509Certificate> named = new ArrayList<>();
    for (X509Certificate candidate : byAlias.values()) {
      if (!seen.contains(candidate) && candidate.getSubjectX500Principal().equals(certificate.getIssuerX500Principal())) {
        named.add(candidate);
      }
    }
    if (named.size() <= 1) return named.isEmpty() ? null : named.get(0);
    for (X509Certificate candidate : named) {
      try {
        certificate.verify(candidate.getPublicKey());
        return candidate;
      } catch (GeneralSecurityException e) {
        // Same name, other key: not this certificate's issuer.
      }
    }
    return null;
  }

  /** The subject's first common name, or the whole subject, or "certificate". */
  static String nameOf(X509Certificate certificate) {
    String subject = certificate.getSubjectX500Principal().getName();
    String cn = commonName(subject);
    if (cn != null && !cn.isBlank()) return cn;
    return subject.isEmpty() ? "certificate" : subject;
  }

  /** The first CN value of an RFC 2253 name, its escapes undone; null if there is none. */
  static String commonName(String rfc2253) {
    int start = 0;
    while (start < rfc2253.length()) {
      int end = start;
      StringBuilder value = null;
      boolean isCn = rfc2253.regionMatches(true, start, "CN=", 0, 3);
      if (isCn) {
        value = new StringBuilder();
        end = start + 3;
      }
      while (end < rfc2253.length()) {
        char c = rfc2253.charAt(end);
        if (c == ',' || c == '+') break;
        if (c == '\\' && end + 1 < rfc2253.length()) {
          char next = rfc2253.charAt(end + 1);
          if (isHex(next) && end + 2 < rfc2253.length() && isHex(rfc2253.charAt(end + 2))) {
            if (value != null) value.append((char) Integer.parseInt(rfc2253.substring(end + 1, end + 3), 16));
            end += 3;
          } else {
            if (value != null) value.append(next);
            end += 2;
          }
          continue;
        }
        if (value != null) value.append(c);
        end++;
      }
      if (value != null && !(value.length() > 0 && value.charAt(0) == '#')) return value.toString();
      start = end + 1;
    }
    return null;
  }

  private static boolean isHex(char c) {
    return Character.digit(c, 16) >= 0;
  }

  private static String fingerprint(X509Certificate certificate) {
    try {
      return HexFormat.of().formatHex(sha256(certificate.getEncoded()), 0, 4);
    } catch (CertificateException e) {
      throw new IllegalStateException("a parsed certificate has no encoding", e);
    }
  }

  static byte[] sha256(byte[] data) {
    try {
      return MessageDigest.getInstance("SHA-256").digest(data);
    } catch (NoSuchAlgorithmException e) {
      throw new IllegalStateException("SHA-256 is missing from the JDK", e);
    }
  }
}
