package qorvex.provider;

import java.io.ByteArrayInputStream;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.KeyStoreException;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.ProviderException;
import java.security.SignatureException;
import java.security.cert.Certificate;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.HashSet;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import javax.crypto.BadPaddingException;

/**
 * What one load of the key store found on a token: its certificates under their aliases, and
 * which private key holds each one. This class alone decides that pairing.
 *
 * <p>A pairing is known by proof of possession, as far as a caller's question needs: key index
 * after key index signs one fixed DigestInfo, and each signature is checked against the public
 * keys of the certificates not yet paired. Pairing stops once every certificate has its key, or
 * the last index has been tried; what it found goes into the {@link PairingMemo}.
 *
 * <p>When the memo knows the token as it is now (the same identity, the same getCert answer at
 * every index), its pairings are taken as hints instead, with no proof at the load. A hint is
 * checked under each login before anything relies on it: the first signature through the key is
 * verified with the certificate before it is returned, and a decryption is preceded by a proof
 * signature. A hint that fails its check drops the token's memo, and pairing by proof takes over.
 *
 * <p>Aliases are the certificates' subject common names (the whole subject where there is
 * none). Certificates that share a name get, after it, " #" and the first eight hexadecimal
 * digits of their SHA-256 fingerprint, so that an alias does not depend on the token's order.
 */
final class TokenEntries {
  /** The DigestInfo that proof signatures sign: the SHA-256 of a fixed text. */
  private static final byte[] PROOF = DigestInfo.encode("SHA-256",
      sha256("kelvane key pairing proof".getBytes(StandardCharsets.US_ASCII)));

  /** A certificate as getCert gave it: its DER and digest, parsed when first asked for. */
  private static final class Held {
    final byte[] der;
    final String digest;
    private X509Certificate parsed;

    Held(byte[] der, String digest) {
      this.der = der;
      this.digest = digest;
    }

    synchronized X509Certificate certificate() {
      if (parsed == null) {
        try {
          parsed = parse(CertificateFactory.getInstance("X.509"), der);
        } catch (CertificateException e) {
          throw new ProviderException("a certificate on the token does not parse: " + e.getMessage(), e);
        }
      }
      return parsed;
    }
  }

  /** What a load reads before the login: the certificates, their aliases, the memo's entry. */
  static final class Certificates {
    final TokenState.Identity token;
    /** What getCert gave at each public-key index, as the memo records it. */
    private final List<String> reads;
    /** Read-only; in the token's order, a copy read twice counted once. */
    private final Map<String, Held> byAlias;
    /** The memo's entry of the token as it is now, or null; null also when the memo is off. */
    private final PairingMemo.Entry memo;
    private final boolean memoOn;

    private Certificates(TokenState.Identity token, List<String> reads, Map<String, Held> byAlias, PairingMemo.Entry memo,
        boolean memoOn) {
      this.token = token;
      this.reads = reads;
      this.byAlias = byAlias;
      this.memo = memo;
      this.memoOn = memoOn;
    }
  }

  /**
   * The certificates under their aliases. With a memo entry that matches, the aliases are the
   * memo's and no certificate is parsed until a caller asks for it.
   *
   * @param ders what getCert gave at each public-key index, nulls included
   */
  static Certificates read(TokenState.Identity token, List<byte[]> ders, boolean memoOn) throws CertificateException {
    List<String> reads = new ArrayList<>();
    Map<String, Held> distinct = new LinkedHashMap<>();
    MessageDigest sha256 = sha256();
    for (byte[] der : ders) {
      if (der == null || der.length == 0) {
        reads.add(PairingMemo.NOTHING);
        continue;
      }
      String digest = HexFormat.of().formatHex(sha256.digest(der));
      reads.add(digest);
      if (!distinct.containsKey(digest)) distinct.put(digest, new Held(der, digest));
    }
    boolean useMemo = memoOn && token.memoKey != null;
    PairingMemo.Entry memo = useMemo ? PairingMemo.find(token.memoKey, reads) : null;
    if (memo != null && !memo.aliases.keySet().equals(distinct.keySet())) memo = null;
    Map<String, Held> byAlias = new LinkedHashMap<>();
    if (memo != null) {
      for (Held held : distinct.values()) byAlias.put(memo.aliases.get(held.digest), held);
    } else {
      byAlias = byAlias(distinct.values());
    }
    return new Certificates(token, reads, Collections.unmodifiableMap(byAlias), memo, useMemo);
  }

  /** Aliases for the certificates, each parsed. */
  private static Map<String, Held> byAlias(Iterable<Held> certificates) throws CertificateException {
    CertificateFactory factory = CertificateFactory.getInstance("X.509");
    List<Held> parsed = new ArrayList<>();
    for (Held held : certificates) {
      held.parsed = parse(factory, held.der);
      parsed.add(held);
    }
    Map<String, Integer> nameCount = new HashMap<>();
    for (Held held : parsed) {
      String name = nameOf(held.parsed);
      Integer count = nameCount.get(name);
      nameCount.put(name, count == null ? 1 : count + 1);
    }
    Map<String, Held> byAlias = new LinkedHashMap<>();
    for (Held held : parsed) {
      String name = nameOf(held.parsed);
      String alias = nameCount.get(name) == 1 ? name : name + " #" + held.digest.substring(0, 8);
      byAlias.putIfAbsent(alias, held);
    }
    return byAlias;
  }

  private static X509Certificate parse(CertificateFactory factory, byte[] der) throws CertificateException {
    return (X509Certificate) factory.generateCertificate(new ByteArrayInputStream(der));
  }

  final TokenState.Identity token;
  private final Certificates certificates;
  /** Null without a PIN: certificates only. */
  private final TokenState.Login login;
  /** Private-key index by alias, proven or hinted. */
  private final Map<String, Integer> keyIndexes = new HashMap<>();
  /** Aliases that no private key holds, proven or hinted. */
  private final Set<String> keyless = new HashSet<>();
  /** Aliases whose entry in keyIndexes or keyless is the memo's, not yet checked under this login. */
  private final Set<String> hinted = new HashSet<>();
  private final Map<String, TokenPrivateKey> keys = new HashMap<>();
  private int nextKeyIndex;
  private int signatures;
  /** Whether proofs found what the memo does not hold yet. */
  private boolean learned;

  TokenEntries(Certificates certificates, TokenState.Login login) {
    this.token = certificates.token;
    this.certificates = certificates;
    this.login = login;
    PairingMemo.Entry memo = certificates.memo;
    if (memo == null || login == null) return;
    for (Map.Entry<String, Held> entry : certificates.byAlias.entrySet()) {
      Integer index = memo.keys.get(entry.getValue().digest);
      if (index == null) continue;
      if (index == PairingMemo.KEYLESS) {
        keyless.add(entry.getKey());
      } else {
        keyIndexes.put(entry.getKey(), index);
      }
      if (!login.checkedPairs.contains(index + " " + entry.getValue().digest)) hinted.add(entry.getKey());
    }
  }

  List<String> aliases() {
    return new ArrayList<>(certificates.byAlias.keySet());
  }

  X509Certificate certificate(String alias) {
    Held held = certificates.byAlias.get(alias);
    return held == null ? null : held.certificate();
  }

  boolean contains(String alias) {
    return certificates.byAlias.containsKey(alias);
  }

  String aliasOf(Certificate certificate) {
    String digest;
    try {
      digest = HexFormat.of().formatHex(sha256(certificate.getEncoded()));
    } catch (CertificateException e) {
      return null;
    }
    for (Map.Entry<String, Held> entry : certificates.byAlias.entrySet()) {
      if (entry.getValue().digest.equals(digest)) return entry.getKey();
    }
    return null;
  }

  /** The private key that holds the alias's certificate, or null. */
  synchronized TokenPrivateKey key(String alias) throws KeyStoreException {
    if (!contains(alias) || login == null) return null;
    TokenPrivateKey key = keys.get(alias);
    if (key != null) return key;
    Integer index = pairUntil(alias);
    if (index == null) return null;
    key = new TokenPrivateKey(login, this, alias, certificate(alias));
    keys.put(alias, key);
    return key;
  }

  /** The private-key index that the pairing gives the alias now, without proving anything; -1 if none. */
  synchronized int indexOf(String alias) {
    Integer index = keyIndexes.get(alias);
    return index == null ? -1 : index;
  }

  /**
   * Makes one signature in the login's session, which shows that the session still works: with
   * a key the memo names (checking that hint too), else the first proof signature. False when no
   * key index gave one although a certificate waits for its key.
   */
  synchronized boolean proveFirstKey() throws KeyStoreException {
    String unanswered = null;
    for (Map.Entry<String, Integer> entry : keyIndexes.entrySet()) {
      String alias = entry.getKey();
      byte[] signature = TokenState.proofSignature(login, PROOF, entry.getValue());
      if (signature == null) {
        if (!hinted.contains(alias)) return false;
        // The memo's index gave no signature: either the hint or the session is wrong. The proofs
        // below tell which, with that certificate unpaired again.
        unanswered = alias;
        break;
      }
      if (hinted.contains(alias)) {
        if (proves(signature, PROOF, certificate(alias))) {
          checked(alias);
        } else {
          stale();
        }
      }
      return true;
    }
    if (unanswered != null) {
      keyIndexes.remove(unanswered);
      hinted.remove(unanswered);
    }
    while (signatures == 0 && nextKeyIndex < TokenState.KEY_INDEXES && unpairedRemain()) proveNext();
    remember();
    return signatures > 0 || !unpairedRemain();
  }

  /** Signs with the key, checking a pairing that only the memo gave against the certificate. */
  synchronized byte[] sign(TokenPrivateKey key, byte[] data) throws SignatureException {
    int index = indexForUse(key);
    byte[] signature;
    try {
      signature = TokenState.sign(key, index, data);
    } catch (SignatureException e) {
      // No key at the memo's index any more, or one that refuses: the memo may be what is wrong.
      if (!hinted.contains(key.alias) || !login.isOpen()) throw e;
      signature = null;
    }
    if (!hinted.contains(key.alias)) return signature;
    if (signature != null && proves(signature, data, key.certificate)) {
      checked(key.alias);
      return signature;
    }
    stale();
    return TokenState.sign(key, indexForUse(key), data);
  }

  /** Decrypts with the key; a pairing that only the memo gave is proven first. */
  synchronized byte[] decrypt(TokenPrivateKey key, byte[] ciphertext) throws BadPaddingException {
    int index;
    try {
      index = indexForUse(key);
      if (hinted.contains(key.alias)) {
        byte[] signature = TokenState.proofSignature(login, PROOF, index);
        if (signature != null && proves(signature, PROOF, key.certificate)) {
          checked(key.alias);
        } else {
          stale();
          index = indexForUse(key);
        }
      }
    } catch (KeyStoreException | SignatureException e) {
      BadPaddingException failed = new BadPaddingException(e.getMessage());
      failed.initCause(e);
      throw failed;
    }
    return TokenState.decrypt(key, index, ciphertext);
  }

  /** The key's index, paired by proof where no pairing is known (any more). */
  private int indexForUse(TokenPrivateKey key) throws SignatureException {
    Integer index;
    try {
      index = pairUntil(key.alias);
    } catch (KeyStoreException e) {
      throw new SignatureException(e.getMessage(), e);
    }
    if (index == null) {
      throw new SignatureException(key + ": no private key on " + token + " holds the certificate '" + key.alias
          + "' any more (the token was changed): load the key store again");
    }
    return index;
  }

  private Integer pairUntil(String alias) throws KeyStoreException {
    while (!keyIndexes.containsKey(alias) && !keyless.contains(alias) && nextKeyIndex < TokenState.KEY_INDEXES
        && unpairedRemain()) {
      proveNext();
    }
    if (nextKeyIndex == TokenState.KEY_INDEXES || !unpairedRemain()) allTried();
    remember();
    return keyIndexes.get(alias);
  }

  /** One proof signature with the next key index, checked against every certificate not yet proven. */
  private void proveNext() throws KeyStoreException {
    int index = nextKeyIndex++;
    byte[] signature = TokenState.proofSignature(login, PROOF, index);
    if (signature == null) return;
    signatures++;
    for (Map.Entry<String, Held> entry : certificates.byAlias.entrySet()) {
      String alias = entry.getKey();
      boolean proven = !hinted.contains(alias) && (keyIndexes.containsKey(alias) || keyless.contains(alias));
      if (proven || !proves(signature, PROOF, entry.getValue().certificate())) continue;
      if (hinted.contains(alias) && !Integer.valueOf(index).equals(keyIndexes.get(alias))) stale();
      keyIndexes.put(alias, index);
      checked(alias);
      learned = true;
    }
  }

  /** Once every index has been tried, the certificates still without key are proven keyless. */
  private void allTried() {
    for (String alias : certificates.byAlias.keySet()) {
      if (!keyIndexes.containsKey(alias) && keyless.add(alias)) learned = true;
    }
  }

  private boolean unpairedRemain() {
    for (Map.Entry<String, Held> entry : certificates.byAlias.entrySet()) {
      String alias = entry.getKey();
      if (!keyIndexes.containsKey(alias) && !keyless.contains(alias)
          && entry.getValue().certificate().getPublicKey() instanceof RSAPublicKey) {
        return true;
      }
    }
    return false;
  }

  /** A signature in this session has shown the alias's pairing. */
  private void checked(String alias) {
    hinted.remove(alias);
    Integer index = keyIndexes.get(alias);
    if (index != null) login.checkedPairs.add(index + " " + certificates.byAlias.get(alias).digest);
  }

  /** The memo was wrong about this token: it is dropped, and what it alone said is forgotten. */
  private void stale() {
    if (certificates.memoOn) PairingMemo.forget(token.memoKey);
    for (String alias : hinted) {
      keyIndexes.remove(alias);
      keyless.remove(alias);
    }
    hinted.clear();
    learned = true;
  }

  /** Writes what is known of the token's pairing to the memo, when proofs found more than it holds. */
  private void remember() {
    if (!learned || !certificates.memoOn) return;
    learned = false;
    Map<String, String> aliases = new LinkedHashMap<>();
    Map<String, Integer> indexes = new LinkedHashMap<>();
    for (Map.Entry<String, Held> entry : certificates.byAlias.entrySet()) {
      String digest = entry.getValue().digest;
      aliases.put(digest, entry.getKey());
      Integer index = keyIndexes.get(entry.getKey());
      if (index != null) {
        indexes.put(digest, index);
      } else if (keyless.contains(entry.getKey())) {
        indexes.put(digest, PairingMemo.KEYLESS);
      }
    }
    PairingMemo.remember(new PairingMemo.Entry(token.memoKey, certificates.reads, aliases, indexes));
  }

  /** Whether the signature is the DigestInfo's, PKCS #1 v1.5, under the certificate's key. */
  private static boolean proves(byte[] signature, byte[] digestInfo, X509Certificate certificate) {
    if (!(certificate.getPublicKey() instanceof RSAPublicKey)) return false;
    RSAPublicKey key = (RSAPublicKey) certificate.getPublicKey();
    BigInteger modulus = key.getModulus();
    int length = (modulus.bitLength() + 7) / 8;
    if (signature.length != length || length < digestInfo.length + 11) return false;
    BigInteger s = new BigInteger(1, signature);
    if (s.compareTo(modulus) >= 0) return false;
    byte[] block = s.modPow(key.getPublicExponent(), modulus).toByteArray();
    byte[] expected = new byte[length];
    expected[1] = 1;
    Arrays.fill(expected, 2, length - digestInfo.length - 1, (byte) 0xFF);
    System.arraycopy(digestInfo, 0, expected, length - digestInfo.length, digestInfo.length);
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
    X509Certificate current = certificate(alias);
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
    for (Held held : certificates.byAlias.values()) {
      X509Certificate candidate = held.certificate();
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

  static byte[] sha256(byte[] data) {
    return sha256().digest(data);
  }

  static MessageDigest sha256() {
    try {
      return MessageDigest.getInstance("SHA-256");
    } catch (NoSuchAlgorithmException e) {
      throw new IllegalStateException("SHA-256 is missing from the JDK", e);
    }
  }
}
