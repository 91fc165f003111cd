package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;

/**
 * What a fixture hands the tests: its settings in the environment (a fixture.env that
 * run-junit.sh sourced, or the ctest entry's own), the files they name, and the tools on PATH.
 * Every test class reads its token's settings through here, with one message when one is missing.
 */
final class Fixture {
  private Fixture() {}

  /** A setting the test cannot run without: the test fails when it is not set. */
  static String setting(String name) {
    String value = System.getenv(name);
    assertNotNull(value, name + " is not set: the fixture that sets it did not run, or its fixture.env was not read");
    return value;
  }

  /** A setting the fixture may leave out: null when it is not set or empty. */
  static String optionalSetting(String name) {
    String value = System.getenv(name);
    return value == null || value.isEmpty() ? null : value;
  }

  /**
   * A setting whose absence means the fixture was skipped (a module stack that cannot run
   * here): the test is aborted, and so reported as skipped, not passed.
   */
  static String settingOrSkip(String name) {
    String value = optionalSetting(name);
    assumeTrue(value != null, name + " is not set: the fixture did not run, so there is nothing to test");
    return value;
  }

  /** An unsigned 32-bit slot ID setting, as the tests carry it: bit for bit in an int. */
  static int slotSetting(String name) {
    return Integer.parseUnsignedInt(setting(name));
  }

  /** The bytes of the file a setting names. */
  static byte[] fileSetting(String name) {
    Path file = Path.of(setting(name));
    try {
      return Files.readAllBytes(file);
    } catch (IOException e) {
      throw new AssertionError(name + ": cannot read " + file, e);
    }
  }

  /** A certificate from DER or PEM bytes; `what` names them in the failure. */
  static X509Certificate certificate(byte[] encoded, String what) {
    try {
      return (X509Certificate)
          CertificateFactory.getInstance("X.509").generateCertificate(new ByteArrayInputStream(encoded));
    } catch (CertificateException | ClassCastException e) {
      throw new AssertionError(what + " is not an X.509 certificate", e);
    }
  }

  /** An executable on PATH, or null. */
  static Path onPath(String name) {
    String path = System.getenv("PATH");
    if (path == null) return null;
    for (String dir : path.split(File.pathSeparator)) {
      Path candidate = Path.of(dir.isEmpty() ? "." : dir, name);
      if (Files.isExecutable(candidate)) return candidate;
    }
    return null;
  }
}
