package qorvex.provider;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.StandardCharsets;
import java.security.Key;
import java.security.KeyStore;
import java.security.KeyStoreException;
import java.security.KeyStoreSpi;
import java.security.ProviderException;
import java.security.UnrecoverableEntryException;
import java.security.cert.Certificate;
import java.security.cert.CertificateException;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import java.util.Collections;
import java.util.Date;
import java.util.Enumeration;
import java.util.List;

/**
 * The key store of one token, read-only: load it with {@code load(null, pin)}. Each certificate
 * on the token is an entry; it is a PrivateKeyEntry when a private key on the token is proven to
 * hold it, else a TrustedCertificateEntry. Without a PIN there is no login and every entry is a
 * certificate entry.
 */
final class TokenKeyStore extends KeyStoreSpi {
  private final TokenSelection selection;
  private TokenEntries entries;

  TokenKeyStore(TokenSelection selection) {
    this.selection = selection;
  }

  @Override
  public void engineLoad(InputStream stream, char[] password) throws IOException, CertificateException {
    if (stream != null) {
      throw new IOException("the Kelvane key store is the token itself and reads no stream: load it with a null"
          + " stream (keytool and jarsigner: -keystore NONE)");
    }
    entries = null;
    TokenState.Identity token;
    TokenEntries.Certificates certificates;
    boolean sessionsOpen = false;
    try {
      TokenState.start();
      token = TokenState.find(selection);
      // Before the login: a certificate read that finds the slot busy closes all its sessions.
      List<byte[]> read = TokenState.readCertificates(token);
      // A certificate read means the slot opened a session for it.
      for (byte[] der : read) sessionsOpen |= der != null && der.length > 0;
      certificates = TokenEntries.read(token, read, PairingMemo.enabled(selection.memo));
    } catch (KeyStoreException e) {
      throw new IOException(e.getMessage(), e);
    }
    if (password == null) {
      entries = new TokenEntries(certificates, null);
      return;
    }
    byte[] pin = utf8(password);
    try {
      TokenState.Login held = TokenState.current(token);
      TokenState.Login login = TokenState.logIn(token, pin, this, sessionsOpen);
      TokenEntries found = new TokenEntries(certificates, login);
      if (login == held && !found.proveFirstKey()) {
        login = TokenState.logInAgain(token, pin, this, login, sessionsOpen);
        found = new TokenEntries(certificates, login);
      }
      entries = found;
    } catch (KeyStoreException e) {
      throw new IOException(e.getMessage(), e);
    } finally {
      Arrays.fill(pin, (byte) 0);
    }
  }

  @Override
  public void engineLoad(KeyStore.LoadStoreParameter parameter) throws IOException, CertificateException {
    if (parameter == null) {
      engineLoad(null, (char[]) null);
      return;
    }
    KeyStore.ProtectionParameter protection = parameter.getProtectionParameter();
    if (protection instanceof KeyStore.PasswordProtection) {
      engineLoad(null, ((KeyStore.PasswordProtection) protection).getPassword());
      return;
    }
    throw new IllegalArgumentException("the Kelvane key store takes the token's PIN as a KeyStore.PasswordProtection");
  }

  private static byte[] utf8(char[] password) {
    ByteBuffer encoded = StandardCharsets.UTF_8.encode(CharBuffer.wrap(password));
    byte[] pin = Arrays.copyOfRange(encoded.array(), encoded.position(), encoded.limit());
    Arrays.fill(encoded.array(), (byte) 0);
    return pin;
  }

  private TokenEntries loaded() {
    if (entries == null) throw new IllegalStateException("the Kelvane key store is not loaded");
    return entries;
  }

  private TokenPrivateKey keyOf(String alias) {
    try {
      return loaded().key(alias);
    } catch (KeyStoreException e) {
      throw new ProviderException(e.getMessage(), e);
    }
  }

  @Override
  public Key engineGetKey(String alias, char[] password) {
    return keyOf(alias);
  }

  @Override
  public Certificate[] engineGetCertificateChain(String alias) {
    return keyOf(alias) == null ? null : loaded().chain(alias);
  }

  @Override
  public Certificate engineGetCertificate(String alias) {
    return loaded().certificate(alias);
  }

  /** The certificate's start of validity: the token keeps no date of its own. */
  @Override
  public Date engineGetCreationDate(String alias) {
    X509Certificate certificate = loaded().certificate(alias);
    return certificate == null ? null : certificate.getNotBefore();
  }

  @Override
  public Enumeration<String> engineAliases() {
    return Collections.enumeration(loaded().aliases());
  }

  @Override
  public boolean engineContainsAlias(String alias) {
    return loaded().contains(alias);
  }

  @Override
  public int engineSize() {
    return loaded().aliases().size();
  }

  @Override
  public boolean engineIsKeyEntry(String alias) {
    return keyOf(alias) != null;
  }

  @Override
  public boolean engineIsCertificateEntry(String alias) {
    return engineContainsAlias(alias) && keyOf(alias) == null;
  }

  @Override
  public String engineGetCertificateAlias(Certificate certificate) {
    return loaded().aliasOf(certificate);
  }

  /** Entries whatever the protection given: the token's login guards its keys, not a key password. */
  @Override
  public KeyStore.Entry engineGetEntry(String alias, KeyStore.ProtectionParameter protection)
      throws KeyStoreException, UnrecoverableEntryException {
    TokenEntries loaded = loaded();
    if (!loaded.contains(alias)) return null;
    TokenPrivateKey key = loaded.key(alias);
    if (key == null) return new KeyStore.TrustedCertificateEntry(loaded.certificate(alias));
    return new KeyStore.PrivateKeyEntry(key, loaded.chain(alias));
  }

  @Override
  public boolean engineEntryInstanceOf(String alias, Class<? extends KeyStore.Entry> entryClass) {
    if (!engineContainsAlias(alias)) return false;
    boolean key = keyOf(alias) != null;
    return entryClass == (key ? KeyStore.PrivateKeyEntry.class : KeyStore.TrustedCertificateEntry.class);
  }

  private KeyStoreException readOnly(String what) {
    String token = entries == null ? "the token" : entries.token.toString();
    return new KeyStoreException("the Kelvane key store is read-only: it cannot " + what + " on " + token
        + "; its keys and certificates are managed with the token's own tools");
  }

  @Override
  public void engineSetKeyEntry(String alias, Key key, char[] password, Certificate[] chain) throws KeyStoreException {
    throw readOnly("add the key '" + alias + "'");
  }

  @Override
  public void engineSetKeyEntry(String alias, byte[] key, Certificate[] chain) throws KeyStoreException {
    throw readOnly("add the key '" + alias + "'");
  }

  @Override
  public void engineSetCertificateEntry(String alias, Certificate certificate) throws KeyStoreException {
    throw readOnly("add the certificate '" + alias + "'");
  }

  @Override
  public void engineSetEntry(String alias, KeyStore.Entry entry, KeyStore.ProtectionParameter protection)
      throws KeyStoreException {
    throw readOnly("add the entry '" + alias + "'");
  }

  @Override
  public void engineDeleteEntry(String alias) throws KeyStoreException {
    throw readOnly("delete '" + alias + "'");
  }

  @Override
  public void engineStore(OutputStream stream, char[] password) {
    throw TokenKeyStore.<RuntimeException>sneaky(readOnly("store itself"));
  }

  @Override
  public void engineStore(KeyStore.LoadStoreParameter parameter) {
    throw TokenKeyStore.<RuntimeException>sneaky(readOnly("store itself"));
  }

  // KeyStore.store declares KeyStoreException, its engine method does not: the exception goes
  // to the caller of store as the KeyStoreException that it handles.
  @SuppressWarnings("unchecked")
  private static <E extends Throwable> E sneaky(Throwable exception) throws E {
    throw (E) exception;
  }
}
