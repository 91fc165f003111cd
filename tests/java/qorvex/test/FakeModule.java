package qorvex.test;

/**
 * Scripts the fake PKCS #11 module that the library loads in this JVM, through a small test-only
 * JNI library named by the environment variable KELVANE_FAKE_CONTROL_LIBRARY.
 */
final class FakeModule {
  static {
    System.load(Fixture.setting("KELVANE_FAKE_CONTROL_LIBRARY"));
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

  /**
   * On: new sessions get handles wider than 32 bits (0x7f2220000040, ...), as OpenSC's heap
   * addresses on 64-bit Linux. Off after reset.
   */
  static native void handOutWideSessionHandles(boolean on);

  /** Adds an RSA public key with a 256-byte modulus; returns its handle. */
  static native long addRsaPublicKey(long slotId, byte[] id);

  /** Adds an X.509 certificate object; returns its handle. */
  static native long addCertificate(long slotId, byte[] id, byte[] der);

  /** What C_Sign with this key writes for exactly this input. */
  static native void setSignature(long key, byte[] input, byte[] signature);

  /** Takes the token out (every session of the slot ends) or puts it back. */
  static native void removeToken(long slotId);

  static native void insertToken(long slotId);

  /** Calls logged since the last reset or clearLog, by name ("C_Sign"). */
  static native int callCount(String call);

  static native void clearLog();

  /**
   * Sets the slot's description and the token's serial number (by default both name the slot
   * ID), so that two slots stand for one token as two processes would see it.
   */
  static native void setTokenIdentity(long slotId, String description, String serial);

  /** Makes the named call answer rv, `times` times, after `skip` calls of it have passed. */
  static native void failCall(String call, long rv, int times, int skip);
}
