package qorvex;

/**
 * Access to cryptographic tokens through the PKCS #11 module {@code OmbrelPKCS11.dll}, by way of
 * the native library {@code kelvane}.
 *
 * <p>Order of use: {@link #initialize()} once, first; then any number of {@link #getTokens()},
 * {@link #isTokenPresent(int, int)} and {@link #getTokenInfo(int, int)} calls by slot ID; {@link
 * #login(int, int, byte[])} to open a session; {@link #sign} and {@link #decrypt} with that
 * session; {@link #logout(int, int)} to end it. {@link #getCert(int, int, int)} works at any time
 * after {@code initialize} and needs no login.
 *
 * <p>Slot IDs and session handles are unsigned 32-bit numbers carried bit for bit in an {@code
 * int}: a value of 2^31 or more is a negative {@code int}. Use {@link Integer#toUnsignedString(int)}
 * to show one. Failures are reported by the return value alone (-1 or null); no method throws.
 *
 * <p>The native library keeps process-wide state and takes no locks of its own, so every method
 * of this class runs under one lock, the class object ({@code Token.class}): calls from several
 * threads are made one after the other. Code that needs a run of calls without another thread's
 * call in between (login, sign, logout) holds {@code synchronized (Token.class)} around them.
 *
 * <p>The library may print a few diagnostic lines on the process's standard output: the module
 * report of {@code initialize}, " &lt;result&gt;" when a key ID cannot be read, and "Sign failed
 * ..." or "Decrypt failed ..." when the module refuses an operation.
 *
 * <p>The native library is loaded when this class is initialised, from the first of these places
 * that holds it: the file named by the system property {@code kelvane.library.path} (when it is
 * set, nothing else is tried); {@code java.library.path}, by {@code System.loadLibrary("kelvane")};
 * the file {@code kelvane.dll} or {@code libkelvane.so} in the directory of the jar this class was
 * loaded from; the library bundled in that jar under {@code natives/PLATFORM/} (such as {@code
 * natives/linux-x86_64/}), copied into the user's own cache directory ({@code
 * %LOCALAPPDATA%\kelvane} on Windows, {@code $XDG_CACHE_HOME/kelvane} or {@code ~/.cache/kelvane}
 * elsewhere) under a name that holds its SHA-256. If none works, initialising the class fails with
 * an {@link UnsatisfiedLinkError} that names every place tried and why it failed.
 */
public class Token {
  static {
    NativeLibrary.load();
  }

  /** Reader (slot) description, 64 characters with trailing blanks; set by getTokenInfo. */
  public String readerName;

  /** Token manufacturer, 32 characters with trailing blanks; set by getTokenInfo. */
  public String manufacturer;

  /** Token serial number, 16 characters with trailing blanks; set by getTokenInfo. */
  public String serialNumber;

  /** Token label, 32 characters with trailing blanks; set by getTokenInfo. */
  public String label;

  /** Whether an {@link #initialize()} of this process has succeeded; guarded by the class lock. */
  private static boolean started;

  /** A token description whose fields stay null until {@link #getTokenInfo(int, int)} fills them. */
  public Token() {}

  /**
   * Loads and initialises the module and prints its self-description on standard output.
   *
   * @return 0 on success; -1 if the module cannot be loaded or refuses to start. A second call in
   *     the same process returns -1 and prints nothing on a module that refuses a second start
   *     (the usual answer); a module that accepts it (the p11-kit proxy and client) starts afresh,
   *     returns 0, prints its report again and ends every session of the process.
   */
  public static synchronized long initialize() {
    long result = initialize(0);
    if (result == 0) started = true;
    return result;
  }

  /**
   * Whether an {@link #initialize()} of this process has returned 0. Code that shares the token
   * with the application (such as the JCA provider) reads this instead of starting the module a
   * second time, which on some modules would end the application's sessions.
   *
   * @return true once an initialize has succeeded
   */
  public static synchronized boolean isStarted() {
    return started;
  }

  // The native of initialize(); its argument is ignored and only sets it apart from the public
  // method, so that the JNI name stays Java_qorvex_Token_initialize.
  private static native long initialize(int unused);

  /**
   * Lists the slots that hold a token.
   *
   * @return the slot IDs in the module's order; an empty array when there are none or the module
   *     cannot list its slots.
   */
  public static synchronized native int[] getTokens();

  /**
   * Tests whether a slot holds a token.
   *
   * @param unused ignored
   * @param slotId the slot ID
   * @return 0 if a token is present; -1 if the slot is empty or unknown.
   */
  public static synchronized native int isTokenPresent(int unused, int slotId);

  /**
   * Fills {@link #readerName}, {@link #manufacturer}, {@link #serialNumber} and {@link #label} from
   * the slot and its token.
   *
   * @param unused ignored
   * @param slotId the slot ID
   * @return 0 on success; -1 if the slot holds no token (no field changed) or the token cannot be
   *     read (only readerName changed).
   */
  public long getTokenInfo(int unused, int slotId) {
    synchronized (Token.class) {
      return getTokenInfo(0L, slotId);
    }
  }

  // The native of getTokenInfo: an instance method, so it cannot take the class lock itself. Its
  // first argument is ignored and typed apart from the public method's, so that the JNI name stays
  // Java_qorvex_Token_getTokenInfo.
  private native long getTokenInfo(long unused, int slotId);

  /**
   * Opens a read-only session on a slot and logs the user in with a PIN.
   *
   * @param unused ignored
   * @param slotId the slot ID
   * @param pin the PIN bytes, passed to the token as they are
   * @return the session handle as a non-negative long (narrow it with {@code (int)} for the other
   *     methods), or -1 if no session could be opened or the token refused the PIN. A second login
   *     while the user is already logged in through another session also gives -1.
   */
  public static synchronized native long login(int unused, int slotId, byte[] pin);

  /**
   * Logs out and closes a session.
   *
   * @param unused ignored
   * @param session the handle from login
   * @return 0 if the session was closed; -1 if it could not be closed (for instance because it was
   *     already closed).
   */
  public static synchronized native int logout(int unused, int session);

  /**
   * Signs data with an RSA private key (PKCS #1 v1.5). The data go to the token as they are: for a
   * usual signature, pass the DER DigestInfo of the message's digest.
   *
   * @param unused ignored
   * @param session a logged-in session from login
   * @param data the bytes to sign
   * @param keyIndex the zero-based index of the key among the token's RSA private keys
   * @return the signature, or null if there is no key at that index or the token refused.
   */
  public static synchronized native byte[] sign(int unused, int session, byte[] data, int keyIndex);

  /**
   * Decrypts data with an RSA private key (PKCS #1 v1.5).
   *
   * @param unused ignored
   * @param session a logged-in session from login
   * @param data the ciphertext
   * @param keyIndex the zero-based index of the key among the token's RSA private keys
   * @return the plaintext, or null if there is no key at that index or the token refused.
   */
  public static synchronized native byte[] decrypt(int unused, int session, byte[] data, int keyIndex);

  /**
   * Fetches the DER certificate that shares its CKA_ID with an RSA public key. Opens and closes a
   * session of its own and needs no login.
   *
   * <p>If the slot refuses a new session, every session on that slot is closed, including one that
   * the caller holds from login, and after a six-second wait the open is tried once more.
   *
   * @param session ignored apart from serving as a starting value
   * @param slotId the slot ID
   * @param keyIndex the zero-based index of the key among the token's RSA public keys
   * @return the certificate's DER bytes, or null if there is no such key or certificate or no
   *     session could be opened.
   */
  public static synchronized native byte[] getCert(int session, int slotId, int keyIndex);
}
