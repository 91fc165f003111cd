package qorvex.bench;

/**
 * The module calls of Token's methods, made in a native loop in this process (library {@code
 * kelvane_rawloop}, benchmark-only): the floor the library is measured against. It reaches the same
 * module instance as kelvane and never initialises it itself.
 *
 * <p>Sessions and key handles are the module's own values in a long (OpenSC's are wider than 32
 * bits); a session of kelvane's is passed as {@code Integer.toUnsignedLong(session)}, and only on a
 * module whose handles fit 32 bits, where kelvane's handle is the module's.
 *
 * <p>Each loop method runs {@code count} operations in one native call; a refused call throws
 * IllegalStateException naming the call and its result. The sign and decrypt loops leave the last
 * output in {@code lastOutput} and return its length. The searching variants find the key at
 * {@code keyIndex} before every operation, exactly as kelvane does; the cached ones use a handle
 * from {@link #findPrivateKey}.
 */
final class RawModuleLoop {
  static {
    System.loadLibrary("kelvane_rawloop");
  }

  private RawModuleLoop() {}

  /** Loads OmbrelPKCS11.dll by its bare name and takes its function list; 0 on success. */
  static native int bind();

  /** What a further C_Initialize(NULL) answers now, or -1 before bind(). */
  static native long initializeAgain();

  /**
   * Opens a read-only session of the loop's own on the slot and logs the user in (a module that
   * answers CKR_USER_ALREADY_LOGGED_IN counts as logged in); its handle.
   */
  static native long openLoggedIn(int slot, byte[] pin);

  /** C_CloseSession's answer, or -1 before bind(). */
  static native long closeSession(long session);

  /** The handle of the RSA private key at this index in kelvane's search order, or -1. */
  static native long findPrivateKey(long session, int keyIndex);

  static native int signSearching(long session, byte[] input, int keyIndex, int count, byte[] lastOutput);

  static native int signCached(long session, byte[] input, long keyHandle, int count, byte[] lastOutput);

  static native int decryptSearching(long session, byte[] input, int keyIndex, int count, byte[] lastOutput);

  static native int decryptCached(long session, byte[] input, long keyHandle, int count, byte[] lastOutput);

  /** The module calls of getTokens, count times; the number of slots holding a token. */
  static native int slotListLoop(int count);

  /** The module calls of getTokenInfo, count times. */
  static native int tokenInfoLoop(int slot, int count);

  /** The module calls of getCert (first open succeeding), count times; the certificate's length. */
  static native int certificateLoop(int slot, int keyIndex, int count);

  /** The module calls of login and then logout, count times. */
  static native int loginLoop(int slot, byte[] pin, int count);

  /** The JNI calls of getTokens without the module: a native call returning a new int[2]. */
  static native int[] intArrayOf(int first, int second);

  /** The JNI calls of getTokenInfo without the module: the four String fields of a Token set. */
  static native int fillTokenFields(qorvex.Token token);
}
