package qorvex.test;

import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.util.Arrays;

/** The DER DigestInfo of a SHA-256 hash, built by hand for tests that sign one as it is. */
final class DigestInfos {
  private static final byte[] PREFIX = {
    0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, (byte) 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20
  };

  private DigestInfos() {}

  static byte[] sha256(byte[] message) {
    try {
      byte[] digest = MessageDigest.getInstance("SHA-256").digest(message);
      byte[] info = Arrays.copyOf(PREFIX, PREFIX.length + digest.length);
      System.arraycopy(digest, 0, info, PREFIX.length, digest.length);
      return info;
    } catch (GeneralSecurityException e) {
      throw new AssertionError(e);
    }
  }
}
