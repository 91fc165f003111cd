package qorvex.tool;

import java.io.Console;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.Set;

/**
 * Where the PIN comes from: a file (--pin-file), an environment variable (--pin-env), or else the
 * console, read without echo. The PIN goes to the token as its UTF-8 bytes and is never printed;
 * messages name only the source.
 */
final class PinSource {
  private final Path file;
  private final String variable;
  private final PrintStream warnings;

  private PinSource(Path file, String variable, PrintStream warnings) {
    this.file = file;
    this.variable = variable;
    this.warnings = warnings;
  }

  /** @param warnings where a warning about the PIN file goes (standard error) */
  static PinSource of(Arguments arguments, PrintStream warnings) {
    return new PinSource(arguments.pinFile, arguments.pinEnv, warnings);
  }

  /** The environment variable that holds the PIN, or null; the token process does not inherit it. */
  String variable() {
    return variable;
  }

  /** Reads the PIN; the caller clears the array once the token has it. */
  byte[] read(String prompt) throws Failure {
    byte[] pin;
    String source;
    if (file != null) {
      source = "the PIN file " + file;
      pin = fromFile();
    } else if (variable != null) {
      source = "the environment variable " + variable;
      String value = System.getenv(variable);
      if (value == null) throw new Failure(Failure.Kind.USAGE, source + " is not set");
      pin = value.getBytes(StandardCharsets.UTF_8);
    } else {
      source = "the console";
      pin = fromConsole(prompt);
    }
    if (pin.length == 0) throw new Failure(Failure.Kind.USAGE, "the PIN from " + source + " is empty");
    return pin;
  }

  /** The file's bytes less one line end, so that a PIN file written by an editor works. */
  private byte[] fromFile() throws Failure {
    byte[] bytes = BoundedInput.read(file, BoundedInput.LONGEST_PIN_FILE, "the PIN file " + file, "not a PIN");
    warnIfOthersCanRead();
    int length = bytes.length;
    if (length > 0 && bytes[length - 1] == '\n') length--;
    if (length > 0 && bytes[length - 1] == '\r') length--;
    byte[] pin = Arrays.copyOf(bytes, length);
    Arrays.fill(bytes, (byte) 0);
    return pin;
  }

  private void warnIfOthersCanRead() {
    Set<PosixFilePermission> permissions;
    try {
      permissions = Files.getPosixFilePermissions(file);
    } catch (UnsupportedOperationException | IOException e) {
      return;
    }
    if (permissions.contains(PosixFilePermission.GROUP_READ) || permissions.contains(PosixFilePermission.OTHERS_READ)) {
      warnings.println(
          "kelvane: warning: other users can read the PIN file " + file + " (" + PosixFilePermissions.toString(permissions)
              + "): make it readable by its owner alone (chmod 600)");
      warnings.flush();
    }
  }

  private static byte[] fromConsole(String prompt) throws Failure {
    Console console = System.console();
    if (console == null) {
      throw new Failure(
          Failure.Kind.USAGE, "no console to read the PIN from: give --pin-file FILE or --pin-env NAME");
    }
    char[] typed = console.readPassword("%s", prompt);
    if (typed == null) throw new Failure(Failure.Kind.USAGE, "no PIN was typed");
    ByteBuffer encoded = StandardCharsets.UTF_8.encode(CharBuffer.wrap(typed));
    Arrays.fill(typed, '\0');
    byte[] pin = new byte[encoded.remaining()];
    encoded.get(pin);
    if (encoded.hasArray()) Arrays.fill(encoded.array(), (byte) 0);
    return pin;
  }
}
