package qorvex.soak;

/**
 * The soak's view into the PKCS #11 module that kelvane loaded into this process, through a
 * test-only native library named by KELVANE_SOAK_PROBE.
 */
final class SessionProbe {
  static {
    String path = System.getenv("KELVANE_SOAK_PROBE");
    if (path == null || path.isEmpty()) {
      throw new IllegalStateException("KELVANE_SOAK_PROBE must name libkelvane_session_probe.so");
    }
    System.load(path);
  }

  private SessionProbe() {}

  /** How many of the handles 1..lastHandle name an open session of the slot; -1 without a module. */
  static native int openSessions(int slotId, int lastHandle);

  /** The handle a new session gets now (closed again at once), or -1; SoftHSM2 counts them up. */
  static native long probeHandle(int slotId);

  /** Bytes of small C heap blocks in use, the JVM's own included. */
  static native long nativeHeapInUse();

  /** Allocates and touches that many bytes in blocks of that size, as a leak would. */
  static native void holdNative(long bytes, int blockSize);

  /** Frees what holdNative allocated. */
  static native void releaseNative();
}
