package qorvex.test;

/**
 * What SoftHSM2 itself says, asked by a small test-only JNI library (KELVANE_SOFTHSM_PROBE_LIBRARY)
 * that reaches the very module instance the library under test loaded into this JVM. It never
 * goes through the library, so the tests compare the library's answers with the module's own.
 * Slot IDs and session handles are unsigned 32-bit values in a long. Token.initialize must have
 * run first; before that every method throws IllegalStateException.
 */
final class SoftHsmProbe {
  /** CK_SESSION_INFO.state of a read-only session without and with the user logged in. */
  static final long RO_PUBLIC_SESSION = 0;
  static final long RO_USER_FUNCTIONS = 1;

  static {
    String library = System.getenv("KELVANE_SOFTHSM_PROBE_LIBRARY");
    if (library == null) {
      throw new IllegalStateException("KELVANE_SOFTHSM_PROBE_LIBRARY is not set: the test build names the probe");
    }
    System.load(library);
  }

  private SoftHsmProbe() {}

  /** C_GetSlotList(CK_FALSE), in the module's order; null if it fails. */
  static native long[] slotList();

  /** CK_SLOT_INFO.flags, or -1 if C_GetSlotInfo fails. */
  static native long slotFlags(long slot);

  /** The 64 bytes of slotDescription, or null. */
  static native byte[] slotDescription(long slot);

  /** manufacturerID (32 bytes), serialNumber (16), label (32); null if C_GetTokenInfo fails. */
  static native byte[][] tokenFields(long slot);

  /** A read-only session that no login went through, or -1. Close it with closeSession. */
  static native long openSession(long slot);

  /** The CK_RV of C_CloseSession. */
  static native long closeSession(long session);

  /** CK_SESSION_INFO.state, or -1 if the module knows no such session. */
  static native long sessionState(long session);

  /** Every session open in this process; slot is where the probe may open one to find them. */
  static native long[] openSessions(long slot);

  /** CKA_MODULUS and CKA_PUBLIC_EXPONENT of the public key with this CKA_ID, or null. */
  static native byte[][] rsaPublicKey(long slot, byte[] id);
}
