package qorvex.provider;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.security.KeyStoreException;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.security.SignatureException;
import java.security.UnrecoverableKeyException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.WeakHashMap;
import javax.crypto.BadPaddingException;
import qorvex.Token;

/**
 * The provider's state of the process's tokens, and every call the provider makes into {@link
 * Token}. The provider calls initialize while it finds the module not started (no start recorded
 * by Token, no token listed), and after that only to reconnect: when a load finds that the module
 * lists no token at all ({@link #reconnect()}). It holds at most
 * one login per slot, whose session every key store and key of the provider on that slot shares:
 * a module refuses a second login of the same user. Steps whose calls belong together (a login,
 * an operation and the presence check after it) hold Token's own lock, the class object, so that
 * no call of the application comes between them; the certificate reads take it call by call.
 */
final class TokenState {
  /** Private-key and public-key indexes that the library can reach: its search keeps 20 handles. */
  static final int KEY_INDEXES = 20;

  private static boolean started;
  private static final Map<Integer, Login> logins = new HashMap<>();
  private static final String NONE_LISTED = "no slot of the module holds a token, even after starting the module"
      + " again: no token is present, or they are unreachable (a remote token's server gone)";

  private TokenState() {}

  /**
   * A token found in a slot: its slot ID and label, for use and for messages, and its whole
   * description as the pairing memo knows it (null when it could not be read).
   */
  static final class Identity {
    final int slot;
    final String label;
    final String memoKey;

    Identity(int slot, String label, String memoKey) {
      this.slot = slot;
      this.label = label;
      this.memoKey = memoKey;
    }

    @Override
    public String toString() {
      return "token '" + label + "' (slot " + Integer.toUnsignedString(slot) + ")";
    }
  }

  /** The provider's logged-in session on one token. Keys made under it work while it lasts. */
  static final class Login {
    final Identity token;
    final int session;
    private final byte[] pinDigest;
    /**
     * The key stores that loaded with this login: only these may end it by reloading with another
     * PIN. Weak, so that the login does not keep a dropped key store alive.
     */
    private final Set<Object> holders = Collections.newSetFromMap(new WeakHashMap<>());
    /** Pairings that a signature in this session has shown ("INDEX DIGEST"): opencryptoki reorders its keys at a logout. */
    final Set<String> checkedPairs = Collections.synchronizedSet(new HashSet<>());
    private boolean open = true;

    Login(Identity token, int session, byte[] pinDigest) {
      this.token = token;
      this.session = session;
      this.pinDigest = pinDigest;
    }

    boolean isOpen() {
      synchronized (Token.class) {
        return open;
      }
    }
  }

  /** Starts the module unless this process already did, through the provider or the application. */
  static void start() throws KeyStoreException {
    synchronized (Token.class) {
      if (started) return;
      try {
        // A module that lists tokens is started even when Token recorded no start (login's
        // recovery starts it after a failed initialize): a second C_Initialize on p11-kit would
        // end the application's sessions.
        if (Token.isStarted() || Token.getTokens().length > 0 || Token.initialize() == 0) {
          started = true;
          return;
        }
        // A module that something else in the process started answers the second start with an
        // error, but lists its tokens: carry on with it, and start it again only to reconnect.
        if (Token.getTokens().length > 0) {
          started = true;
          return;
        }
      } catch (LinkageError e) {
        throw new KeyStoreException("the native library kelvane could not be loaded: " + e.getMessage(), e);
      }
      throw new KeyStoreException("the PKCS #11 module OmbrelPKCS11.dll did not start: it is not in the library"
          + " search path (PATH on Windows, LD_LIBRARY_PATH on Linux), it could not be loaded, it refused"
          + " C_Initialize, or it lists no token");
    }
  }

  /** Finds the selected token; the module must have been started. */
  static Identity find(TokenSelection selection) throws KeyStoreException {
    synchronized (Token.class) {
      int[] slots = Token.getTokens();
      if (slots.length == 0) slots = reconnect();
      if (selection.slot != null) {
        int slot = selection.slot;
        if (Token.isTokenPresent(0, slot) != 0) {
          throw new KeyStoreException("no token in slot " + Integer.toUnsignedString(slot) + present(slots));
        }
        return identify(slot);
      }
      if (slots.length == 0) throw new KeyStoreException(NONE_LISTED);
      if (selection.label == null) return identify(slots[0]);
      for (int slot : slots) {
        Identity token = identify(slot);
        if (selection.label.equals(token.label)) return token;
      }
      throw new KeyStoreException("no token labelled '" + selection.label + "'" + present(slots));
    }
  }

  /**
   * Starts the module again, for a module that lists no token at all: on a remote token (p11-kit's
   * RPC client) that is a lost connection, which only a new C_Initialize makes anew, also once the
   * server is back. Every session lives on a token, so with none listed no session of the process
   * works any more, and a new start (which on such modules ends every session, the application's
   * own too) takes nothing that still works. Every login held here is over then; a module that
   * refuses a second start changes nothing. Returns the slots listed afterwards. Called with the
   * lock on Token.class held.
   */
  private static int[] reconnect() {
    if (Token.initialize() != 0) return new int[0];
    for (Login login : logins.values()) login.open = false;
    logins.clear();
    return Token.getTokens();
  }

  private static Identity identify(int slot) {
    Token token = new Token();
    if (token.getTokenInfo(0, slot) != 0 || token.label == null) return new Identity(slot, "", null);
    return new Identity(slot, TokenSelection.stripTrailingBlanks(token.label),
        PairingMemo.tokenKey(token.readerName, token.label, token.manufacturer, token.serialNumber));
  }

  private static String labelOf(int slot) {
    return identify(slot).label;
  }

  private static String present(int[] slots) {
    List<String> found = new ArrayList<>();
    for (int slot : slots) found.add("'" + labelOf(slot) + "' in slot " + Integer.toUnsignedString(slot));
    return found.isEmpty() ? "; " + NONE_LISTED : "; the tokens present: " + String.join(", ", found);
  }

  /**
   * What getCert gives at each public-key index, in the module's order, nulls included; read
   * without a login. A null is a key without certificate as well as no key, so every index is read.
   */
  static List<byte[]> readCertificates(Identity token) throws KeyStoreException {
    List<byte[]> certificates = new ArrayList<>();
    for (int index = 0; index < KEY_INDEXES; index++) {
      // A read on a slot without token would wait six seconds for each index.
      if (Token.isTokenPresent(0, token.slot) != 0) throw removed(token);
      certificates.add(Token.getCert(0, token.slot, index));
    }
    return certificates;
  }

  static KeyStoreException removed(Identity token) {
    return new KeyStoreException(token + " is not present or unreachable (removed, or a remote token's server gone):"
        + " insert it or bring the server back, and load the key store again");
  }

  /**
   * The login that {@code holder} (a key store) loads with. A held login with the same PIN is
   * shared. A held login with another PIN is ended and made anew when this holder loaded with it
   * before (a reload with another PIN); for any other key store the load is refused.
   *
   * @param pin the PIN's bytes; not kept, wiped by the caller
   * @param sessionsOpen whether the load has seen the slot open a session (it read a certificate)
   */
  static Login logIn(Identity token, byte[] pin, Object holder, boolean sessionsOpen) throws IOException {
    synchronized (Token.class) {
      byte[] digest = pinDigest(pin);
      Login held = logins.get(token.slot);
      if (held != null) {
        if (MessageDigest.isEqual(held.pinDigest, digest)) {
          held.holders.add(holder);
          return held;
        }
        if (!held.holders.contains(holder)) {
          throw new IOException(token + " is logged in by another key store of this process with a different PIN;"
              + " a token takes one login per process: load with the same PIN", new UnrecoverableKeyException("PIN differs from the held login's"));
        }
        end(held);
      }
      return freshLogin(token, pin, digest, holder, sessionsOpen);
    }
  }

  /**
   * Ends {@code stale}, a held login whose session signed nothing (a token taken out and put back,
   * or a module reset by another start), and logs in again. When another key store got there
   * first, its fresh login is shared as {@link #logIn} shares one: a second login would be refused.
   */
  static Login logInAgain(Identity token, byte[] pin, Object holder, Login stale, boolean sessionsOpen)
      throws IOException {
    synchronized (Token.class) {
      if (logins.get(token.slot) == stale) end(stale);
      return logIn(token, pin, holder, sessionsOpen);
    }
  }

  /** Called with the lock on Token.class held. */
  private static Login freshLogin(Identity token, byte[] pin, byte[] digest, Object holder, boolean sessionsOpen)
      throws IOException {
    long handle = Token.login(0, token.slot, pin);
    if (handle == -1) {
      if (Token.isTokenPresent(0, token.slot) != 0) {
        KeyStoreException removed = removed(token);
        throw new IOException(removed.getMessage(), removed);
      }
      if (!sessionsOpen) {
        // login gives -1 also when no session could be opened, before any PIN is sent.
        throw new IOException(token + " gave no login: no session could be opened on it (and then no PIN was"
            + " tried), or it refused the PIN (wrong or locked), or its user is already logged in through another"
            + " session of this process", new KeyStoreException("no login"));
      }
      throw new IOException(token + " refused the login: the PIN is wrong or locked, or the token's user is already"
          + " logged in through another session of this process", new UnrecoverableKeyException("login refused"));
    }
    Login login = new Login(token, (int) handle, digest);
    login.holders.add(holder);
    logins.put(token.slot, login);
    return login;
  }

  /** The login held on the token's slot, or null. */
  static Login current(Identity token) {
    synchronized (Token.class) {
      return logins.get(token.slot);
    }
  }

  private static void end(Login login) {
    login.open = false;
    logins.remove(login.token.slot, login);
    Token.logout(0, login.session);
  }

  /**
   * The PIN itself is not kept; its HMAC-SHA256 under a key drawn in this process tells a second
   * load's PIN apart. The key lives outside the Java heap, so a heap dump holds digests that
   * cannot be tried against PINs, and a digest matches none of another process or of a
   * precomputed table. HMAC is spelled out over SHA-256 because javax.crypto.Mac would keep its
   * own copy of the key on the heap; the padded key blocks exist only during the call.
   */
  private static byte[] pinDigest(byte[] pin) {
    MessageDigest sha256 = TokenEntries.sha256();
    byte[] block = new byte[PinKey.BLOCK];
    try {
      PinKey.padded(block, (byte) 0x36);
      sha256.update(block);
      byte[] inner = sha256.digest(pin);
      PinKey.padded(block, (byte) 0x5c);
      sha256.update(block);
      return sha256.digest(inner);
    } finally {
      Arrays.fill(block, (byte) 0);
    }
  }

  /** Drawn at the first login, not when the class is loaded; held in native memory. */
  private static final class PinKey {
    /** SHA-256's block: the key is zero-padded to it. */
    static final int BLOCK = 64;
    private static final int KEY_BYTES = 32;
    private static final ByteBuffer KEY = draw();

    private static ByteBuffer draw() {
      byte[] key = new byte[KEY_BYTES];
      try {
        new SecureRandom().nextBytes(key);
        return ByteBuffer.allocateDirect(KEY_BYTES).put(key).flip().asReadOnlyBuffer();
      } finally {
        Arrays.fill(key, (byte) 0);
      }
    }

    /** Fills block with the zero-padded key, each byte XORed with pad. */
    static void padded(byte[] block, byte pad) {
      Arrays.fill(block, pad);
      for (int i = 0; i < KEY_BYTES; i++) block[i] ^= KEY.get(i);
    }
  }

  /**
   * A proof signature for key pairing: the signature, or null when the index names no key or the
   * key refused.
   */
  static byte[] proofSignature(Login login, byte[] digestInfo, int keyIndex) throws KeyStoreException {
    synchronized (Token.class) {
      if (!login.open) {
        throw new KeyStoreException(login.token + " was logged out (reloaded with another PIN, removed or unreachable):"
            + " load the key store again");
      }
      byte[] signature = Token.sign(0, login.session, digestInfo, keyIndex);
      if (signature == null && Token.isTokenPresent(0, login.token.slot) != 0) {
        end(login);
        throw removed(login.token);
      }
      return signature;
    }
  }

  /** Signs with the key's private-key index, which its pairing gives. */
  static byte[] sign(TokenPrivateKey key, int keyIndex, byte[] data) throws SignatureException {
    synchronized (Token.class) {
      if (!key.login.open) throw new SignatureException(ended(key));
      byte[] signature = Token.sign(0, key.login.session, data, keyIndex);
      if (signature != null) return signature;
      throw new SignatureException(failure(key, keyIndex, "refused to sign with"));
    }
  }

  static byte[] decrypt(TokenPrivateKey key, int keyIndex, byte[] ciphertext) throws BadPaddingException {
    synchronized (Token.class) {
      if (!key.login.open) throw new BadPaddingException(ended(key));
      byte[] plaintext = Token.decrypt(0, key.login.session, ciphertext, keyIndex);
      if (plaintext != null) return plaintext;
      throw new BadPaddingException(failure(key, keyIndex, "could not decrypt (a ciphertext not made for this key, or refused) with"));
    }
  }

  private static String ended(TokenPrivateKey key) {
    return key + ": its login has ended (the key store was reloaded with another PIN, or the token was removed or"
        + " unreachable): load the key store again and take the key from it";
  }

  /** The message of a failed operation; a token found absent ends the login. */
  private static String failure(TokenPrivateKey key, int keyIndex, String what) {
    Login login = key.login;
    if (Token.isTokenPresent(0, login.token.slot) != 0) {
      end(login);
      return key + ": " + removed(login.token).getMessage();
    }
    return login.token + " " + what + " key '" + key.alias + "' (private key index " + keyIndex
        + "); the module's answer is in the line the library printed on standard output";
  }
}
