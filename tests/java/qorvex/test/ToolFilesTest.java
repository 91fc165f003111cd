package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.crypto.Cipher;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The files the tool reads and writes for a key operation, against the SoftHSM2 fixture: the
 * plaintext that decrypt --out writes (owner-only, whole or not at all, never through a link),
 * the PIN file (a warning when others can read it), and inputs too long to be what they claim.
 */
class ToolFilesTest {
  private static final String SLOT = SoftHsm.slotText();
  private static final byte[] SECRET = "the plaintext, for its owner alone\n".getBytes(StandardCharsets.UTF_8);
  private static final byte[] OLD = "what the file held before\n".getBytes(StandardCharsets.UTF_8);

  @TempDir Path dir;
  private Path ciphertext;
  private Path pinFile;

  @BeforeEach
  void inputs() throws Exception {
    Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    cipher.init(Cipher.ENCRYPT_MODE, SoftHsm.k0PublicKey());
    ciphertext = Files.write(dir.resolve("secret.enc"), cipher.doFinal(SECRET));
    pinFile = Files.write(dir.resolve("pin"), SoftHsm.PIN);
    Files.setPosixFilePermissions(pinFile, PosixFilePermissions.fromString("rw-------"));
  }

  /** A tool run: the java options after the standard ones, and words before java (a shell). */
  private static ChildJvm.Result run(List<String> prefix, Map<String, String> env, List<String> extraOptions,
      String... args) {
    List<String> options = new ArrayList<>(ChildJvm.standardOptions());
    options.addAll(extraOptions);
    return ChildJvm.launch(prefix, ToolRun.classPathLaunch(options, args), env);
  }

  private static String line(String text) {
    return Pattern.quote(text + "\n");
  }

  // ---- decrypt --out ----

  private interface Setup {
    void in(Path out) throws IOException;
  }

  private interface Check {
    /** What is wrong with the directory after the run, or null. */
    String in(Path out) throws IOException;
  }

  private record Output(String name, Setup setup, boolean noFileGrows, int exitStatus, String stderr, Check check) {}

  // No regular file may grow, the tool's standard error neither: it goes through a pipe, to
  // ChildJvm's file by cat, which the limit does not bind. Standard output joins it.
  private static final List<String> NO_FILE_GROWS =
      List.of("bash", "-c", "set -o pipefail; (ulimit -f 0 && exec \"$@\") 2>&1 | cat >&2", "bash");

  /**
   * SoftHSM2 rewrites its token's files at login, and under the limit it would empty them: the
   * run that limits file sizes gets a copy of the token, made once.
   */
  private Map<String, String> tokenCopy() throws IOException {
    Path copy = dir.resolve("token-copy");
    if (!Files.exists(copy)) {
      Path conf = Path.of(Fixture.setting("SOFTHSM2_CONF"));
      String tokens = null;
      for (String line : Files.readAllLines(conf)) {
        if (line.startsWith("directories.tokendir")) tokens = line.substring(line.indexOf('=') + 1).strip();
      }
      assertNotNull(tokens, "no directories.tokendir in " + conf);
      Path from = Path.of(tokens);
      Path to = Files.createDirectories(copy.resolve("tokens"));
      try (Stream<Path> files = Files.walk(from)) {
        for (Path file : files.collect(Collectors.toList())) {
          if (!file.equals(from)) Files.copy(file, to.resolve(from.relativize(file).toString()));
        }
      }
      Files.writeString(copy.resolve("softhsm2.conf"),
          Files.readString(conf).replace("directories.tokendir = " + tokens, "directories.tokendir = " + to));
    }
    return Map.of("SOFTHSM2_CONF", copy.resolve("softhsm2.conf").toString());
  }

  private static String plaintextAlone(Path out) throws IOException {
    if (!Arrays.equals(SECRET, Files.readAllBytes(out))) return "the file does not hold the plaintext";
    String mode = PosixFilePermissions.toString(Files.getPosixFilePermissions(out, LinkOption.NOFOLLOW_LINKS));
    return mode.equals("rw-------") ? null : "the plaintext is " + mode;
  }

  private static String holdsOld(Path file) throws IOException {
    return Arrays.equals(OLD, Files.readAllBytes(file)) ? null : file + " changed: '" + Files.readString(file) + "'";
  }

  private static List<Output> outputs() {
    return List.of(
        new Output("a new file", out -> {}, false, 0, "", ToolFilesTest::plaintextAlone),
        new Output("an existing file that everyone may read",
            out -> Files.setPosixFilePermissions(Files.write(out, OLD), PosixFilePermissions.fromString("rw-r--r--")),
            false, 0, "", ToolFilesTest::plaintextAlone),
        new Output("a symbolic link to a file",
            out -> Files.createSymbolicLink(out, Files.write(out.resolveSibling("other"), OLD)),
            false, 9, "kelvane: %s is a symbolic link: not written through it; name the file itself with --out",
            out -> Files.isSymbolicLink(out) ? holdsOld(out.resolveSibling("other")) : "the link is gone"),
        new Output("a symbolic link to nothing",
            out -> Files.createSymbolicLink(out, out.resolveSibling("absent")),
            false, 9, "kelvane: %s is a symbolic link: not written through it; name the file itself with --out",
            out -> Files.exists(out.resolveSibling("absent")) ? "the link's target was made" : null),
        new Output("a directory", Files::createDirectory,
            false, 9, "kelvane: %s is not a regular file: not replaced",
            out -> Files.isDirectory(out) ? null : "the directory is gone"),
        new Output("an existing file, when no file may grow (ulimit -f 0)", out -> Files.write(out, OLD),
            true, 9, "kelvane: cannot write %s: File too large", ToolFilesTest::holdsOld));
  }

  @Test
  void decryptOutIsOwnerOnlyWholeOrNothingAndNeverThroughALink() throws IOException {
    List<String> wrong = new ArrayList<>();
    int n = 0;
    for (Output c : outputs()) {
      Path case_ = Files.createDirectory(dir.resolve("case" + n++));
      Path out = case_.resolve("plain");
      c.setup().in(out);
      List<Path> before = listing(case_);

      ChildJvm.Result run = run(c.noFileGrows() ? NO_FILE_GROWS : List.of(), c.noFileGrows() ? tokenCopy() : Map.of(),
          List.of(), "decrypt", "--slot", SLOT, "--in", ciphertext.toString(),
          "--pin-file", pinFile.toString(), "--out", out.toString());

      String stderr = c.stderr().isEmpty() ? "" : line(String.format(c.stderr(), out));
      if (run.exitCode != c.exitStatus() || !run.stdout().isEmpty() || !Pattern.matches(stderr, run.stderr)) {
        wrong.add(c.name() + ": expected exit status " + c.exitStatus() + " and stderr /" + stderr + "/, got " + run);
      }
      String problem = c.check().in(out);
      if (problem != null) wrong.add(c.name() + ": " + problem);
      List<Path> after = listing(case_);
      List<Path> expected = before.contains(out) ? before : Stream.concat(before.stream(), Stream.of(out)).sorted()
          .collect(Collectors.toList());
      if (!after.equals(c.exitStatus() == 0 ? expected : before)) {
        wrong.add(c.name() + ": the directory holds " + after + ", expected " + (c.exitStatus() == 0 ? expected : before));
      }
    }
    assertEquals(List.of(), wrong);
  }

  private static List<Path> listing(Path dir) throws IOException {
    try (Stream<Path> files = Files.list(dir)) {
      return files.sorted().collect(Collectors.toList());
    }
  }

  // ---- the PIN file ----

  private record PinMode(String permissions, boolean warned) {}

  @Test
  void aPinFileThatOthersCanReadIsUsedWithAWarning() throws IOException {
    List<PinMode> cases = List.of(
        new PinMode("rw-------", false), new PinMode("r--------", false),
        new PinMode("rw-r-----", true), new PinMode("rw----r--", true), new PinMode("rw-rw-rw-", true));
    List<String> wrong = new ArrayList<>();
    for (PinMode c : cases) {
      Files.setPosixFilePermissions(pinFile, PosixFilePermissions.fromString(c.permissions()));
      ChildJvm.Result run = run(List.of(), Map.of(), List.of(), "decrypt", "--slot", SLOT, "--in",
          ciphertext.toString(), "--pin-file", pinFile.toString());
      String expected = c.warned()
          ? "kelvane: warning: other users can read the PIN file " + pinFile + " (" + c.permissions()
              + "): make it readable by its owner alone (chmod 600)\n"
          : "";
      if (run.exitCode != 0 || !Arrays.equals(SECRET, run.stdoutBytes) || !run.stderr.equals(expected)) {
        wrong.add(c.permissions() + ": expected the plaintext and stderr '" + expected + "', got " + run);
      }
    }
    assertEquals(List.of(), wrong);
  }

  // ---- inputs too long ----

  private record Input(String name, String option, String file, int exitStatus, String stderr) {}

  @Test
  void inputsLongerThanTheirKindCanBeAreRefusedBeforeTheyFillTheMemory() throws IOException {
    String tooLongCiphertext = Files.write(dir.resolve("1001.enc"), new byte[1001]).toString();
    String longestCiphertext = Files.write(dir.resolve("1000.enc"), new byte[1000]).toString();
    Path longestPin = Files.write(dir.resolve("pin1024"), "7".repeat(1024).getBytes(StandardCharsets.US_ASCII));
    Files.setPosixFilePermissions(longestPin, PosixFilePermissions.fromString("rw-------"));
    String ciphertextTooLong =
        " holds more than 1000 bytes: the tool decrypts the ciphertexts of RSA keys of up to 8000 bits, at most"
            + " 1000 bytes long";
    List<Input> cases = List.of(
        new Input("an endless ciphertext", "--in", "/dev/zero", 9, line("kelvane: /dev/zero" + ciphertextTooLong)),
        new Input("a ciphertext one byte too long", "--in", tooLongCiphertext, 9,
            line("kelvane: " + tooLongCiphertext + ciphertextTooLong)),
        new Input("the longest ciphertext goes to the token", "--in", longestCiphertext, 8,
            "Decrypt failed [^\n]*\n" + line("kelvane: the token in slot " + SLOT + " refused to decrypt "
                + longestCiphertext + " with key 0")),
        new Input("an endless PIN file", "--pin-file", "/dev/zero", 9,
            line("kelvane: the PIN file /dev/zero holds more than 1024 bytes: not a PIN")),
        new Input("the longest PIN file goes to the token", "--pin-file", longestPin.toString(), 6,
            line("kelvane: the token in slot " + SLOT + " refused the PIN; the token reports that few tries are left before it locks the PIN")));
    List<String> wrong = new ArrayList<>();
    for (Input c : cases) {
      List<String> args = new ArrayList<>(List.of("decrypt", "--slot", SLOT, "--in", ciphertext.toString(),
          "--pin-file", pinFile.toString()));
      args.set(args.indexOf(c.option()) + 1, c.file());
      // A small heap, so that reading without a bound fails fast rather than after gigabytes.
      ChildJvm.Result run = run(List.of(), Map.of(), List.of("-Xmx64m"), args.toArray(new String[0]));
      if (run.exitCode != c.exitStatus() || !run.stdout().isEmpty() || !Pattern.matches(c.stderr(), run.stderr)) {
        wrong.add(c.name() + ": expected exit status " + c.exitStatus() + " and stderr /" + c.stderr() + "/, got " + run);
      }
    }
    assertEquals(List.of(), wrong);
  }
}
