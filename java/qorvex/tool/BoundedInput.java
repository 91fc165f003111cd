package qorvex.tool;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * Reads a whole input file that cannot be longer than a known size, and refuses a longer one
 * (a wrong file, a device such as /dev/zero) after reading one byte past the size, before it
 * fills the memory.
 */
final class BoundedInput {
  /**
   * An RSA ciphertext is as long as the key's modulus. The library's output area holds 1000
   * bytes, the modulus of an 8000-bit key; a module that wants room for a whole modulus (as
   * SoftHSM2 does) refuses to decrypt with a larger key.
   */
  static final int LONGEST_CIPHERTEXT = 1000;

  /** Far more than any token's PIN. */
  static final int LONGEST_PIN_FILE = 1024;

  private BoundedInput() {}

  /**
   * @param what the file as the messages name it ("the PIN file F")
   * @param tooLong what to say after "WHAT holds more than N bytes: "
   */
  static byte[] read(Path file, int limit, String what, String tooLong) throws Failure {
    byte[] bytes;
    try (InputStream in = Files.newInputStream(file)) {
      bytes = in.readNBytes(limit + 1);
    } catch (IOException e) {
      throw new Failure(Failure.Kind.IO, "cannot read " + what + ": " + Main.reason(e));
    }
    if (bytes.length > limit) {
      Arrays.fill(bytes, (byte) 0);
      throw new Failure(Failure.Kind.IO, what + " holds more than " + limit + " bytes: " + tooLong);
    }
    return bytes;
  }
}
