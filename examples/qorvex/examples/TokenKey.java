package qorvex.examples;

import java.io.Console;
import java.io.IOException;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.KeyStoreException;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.cert.Certificate;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import java.util.Collections;
import qorvex.provider.KelvaneProvider;

/**
 * A private key on the token and its certificate chain, reached through a JCA provider.
 * The examples sign with {@link #key} through {@link #provider}; the key never leaves the token.
 */
final class TokenKey {
  final Provider provider;
  final PrivateKey key;
  final X509Certificate certificate;
  final Certificate[] chain;

  private TokenKey(Provider provider, PrivateKey key, Certificate[] chain) {
    this.provider = provider;
    this.key = key;
    this.certificate = (X509Certificate) chain[0];
    this.chain = chain;
  }

  /**
   * Opens the token that {@code token} names ("slot=ID" or "label=LABEL") and finds the key:
   * the one under {@code alias}, or without an alias the first key that has a certificate.
   * The PIN comes from the environment variable TOKEN_PIN, else from the console.
   */
  static TokenKey open(String token, String alias) throws GeneralSecurityException, IOException {
    Provider provider = provider(token);
    KeyStore store = KeyStore.getInstance("KELVANE", provider);
    char[] pin = pin(token);
    try {
      store.load(null, pin);
    } finally {
      Arrays.fill(pin, '\0');
    }
    if (alias == null) {
      for (String name : Collections.list(store.aliases())) {
        if (store.isKeyEntry(name)) {
          alias = name;
          break;
        }
      }
      if (alias == null) {
        throw new KeyStoreException("no key with a certificate on the token (" + token + ")");
      }
    } else if (!store.isKeyEntry(alias)) {
      throw new KeyStoreException("no key with a certificate under the alias '" + alias
          + "' on the token (" + token + "); its aliases: " + Collections.list(store.aliases()));
    }
    return new TokenKey(provider, (PrivateKey) store.getKey(alias, null), store.getCertificateChain(alias));
  }

  /** The Kelvane provider in kelvane.jar, for the token that {@code token} selects. */
  private static Provider provider(String token) {
    return new KelvaneProvider().configure(token);
  }

  /** An exception and its causes in one line, for an error message. */
  static String describe(Throwable e) {
    StringBuilder text = new StringBuilder(e.toString());
    for (Throwable cause = e.getCause(); cause != null; cause = cause.getCause()) {
      String message = cause.getMessage();
      if (message == null || text.indexOf(message) < 0) {
        text.append(": ").append(cause);
      }
    }
    return text.toString();
  }

  private static char[] pin(String token) throws IOException {
    String fromEnvironment = System.getenv("TOKEN_PIN");
    if (fromEnvironment != null) {
      return fromEnvironment.toCharArray();
    }
    Console console = System.console();
    if (console == null) {
      throw new IOException("no console to ask for the PIN: set TOKEN_PIN");
    }
    char[] pin = console.readPassword("PIN of the token (%s): ", token);
    if (pin == null) {
      throw new IOException("no PIN given");
    }
    return pin;
  }
}
