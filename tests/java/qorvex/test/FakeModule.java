package qorvex.test;

/**
 * Scripts the fake PKCS #11 module that the library loads in this JVM, through a small test-only
 * JNI library named by the environment variable KELVANE_FAKE_CONTROL_LIBRARY.
 */
final class FakeModule {
  static {
    System.load(System.getenv("KELVANE_FAKE_CONTROL_LIBRARY"));
  }

  private FakeModule() {}

  /** An empty, initialised module. */
  static native void reset();

  static native void addSlot(long slotId, boolean tokenPresent);

  /** Adds an RSA private key with a 256-byte modulus; returns its handle. */
  static native long addRsaPrivateKey(long slotId, byte[] id);

  /** The handle the next C_OpenSession hands out. */
  static native void setNextSessionHandle(long session);

  /** What the fake's C_Sign produces with this key for this input. */
  static native byte[] expectedSignature(long key, byte[] input);

  static native boolean sessionOpen(long session);

  static native int openSessionCount();

  /**
   * On: every C_Initialize after the first answers CKR_OK and ends every session and login, as the
   * p11-kit proxy and RPC client do. Off (after reset): the usual CKR_CRYPTOKI_ALREADY_INITIALIZED.
   */
  static native void acceptRepeatedInitialize(boolean on);
}
