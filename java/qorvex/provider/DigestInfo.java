package qorvex.provider;

import java.util.Arrays;

/**
 * The DER DigestInfo that a PKCS #1 v1.5 signature signs, as EMSA-PKCS1-v1_5 encodes it (RFC
 * 8017, section 9.2): the hash's AlgorithmIdentifier with NULL parameters, then the hash as an
 * OCTET STRING. The provider's signatures and the token tool both sign it, so there is one
 * encoding, here.
 */
public final class DigestInfo {
  private DigestInfo() {}

  /**
   * The DigestInfo of a hash.
   *
   * @param digest the JDK's name of the hash: SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512
   * @param hash the hash's bytes
   * @return the DER DigestInfo, to be signed as it is ({@code NONEwithRSA}, {@link qorvex.Token#sign})
   * @throws IllegalArgumentException for another digest name
   */
  public static byte[] encode(String digest, byte[] hash) {
    byte[] prefix = prefix(digest);
    byte[] info = Arrays.copyOf(prefix, prefix.length + hash.length);
    System.arraycopy(hash, 0, info, prefix.length, hash.length);
    return info;
  }

  /** The DER of the DigestInfo up to the hash's bytes. */
  private static byte[] prefix(String digest) {
    switch (digest) {
      case "SHA-1":
        return bytes(0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14);
      case "SHA-224":
        return sha2(0x2d, 0x04, 0x1c);
      case "SHA-256":
        return sha2(0x31, 0x01, 0x20);
      case "SHA-384":
        return sha2(0x41, 0x02, 0x30);
      case "SHA-512":
        return sha2(0x51, 0x03, 0x40);
      default:
        throw new IllegalArgumentException("no DigestInfo for the digest " + digest);
    }
  }

  private static byte[] sha2(int length, int oid, int hashLength) {
    return bytes(0x30, length, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, oid, 0x05,
        0x00, 0x04, hashLength);
  }

  private static byte[] bytes(int... values) {
    byte[] bytes = new byte[values.length];
    for (int i = 0; i < values.length; i++) bytes[i] = (byte) values[i];
    return bytes;
  }
}
