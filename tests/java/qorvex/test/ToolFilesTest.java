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
 * The files the tool reads and writes, against the SoftHSM2 fixture: what --out writes (the
 * plaintext owner-only, a signature or certificate public; whole or not at all, never through a link),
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

  // ---- --out ----

  private interface Setup {
    void in(Path out) throws IOException;
  }

  private interface Check {
    /** What is wrong with the directory after the run, or null. */
    String in(Path out) throws IOException;
  }

  /**
   * How a case is run: the shell's commands before the tool, and whether no file may grow (then
   * the token's files are a copy).
   */
  private record Shell(String commands, boolean noFileGrows) {}

  private static final Shell PLAIN = new Shell("umask 022", false);

  private record Output(String name, Setup setup, Shell shell, boolean written, String stderr, Check check) {}

  /**
   * A command that writes to --out: its arguments, what a written file holds, its mode under
   * umask 022, and the standard error of a run that writes it and of one that fails at the write.
   */
  private record Writer(String name, List<String> args, byte[] content, String mode, String written, String failed) {}

  private List<Writer> writers() throws IOException {
    byte[] message = "a message to sign\n".getBytes(StandardCharsets.UTF_8);
    Path data = Files.write(dir.resolve("message"), message);
    String verified = line("signature verified with the token's certificate");
    return List.of(
        new Writer("decrypt", List.of("decrypt", "--slot", SLOT, "--in", ciphertext.toString(),
            "--pin-file", pinFile.toString()), SECRET, "rw-------", "", ""),
        new Writer("sign", List.of("sign", "--slot", SLOT, "--in", data.toString(), "--pin-file", pinFile.toString()),
            signature(message), "rw-r--r--", verified, verified),
        new Writer("cert", List.of("cert", "--slot", SLOT), SoftHsm.CERT0, "rw-r--r--",
            "(?s)subject: .*", ""));
  }

  /** The signature the token makes: RSA PKCS #1 v1.5 signatures of a key are all the same. */
  private byte[] signature(byte[] message) throws IOException {
    ChildJvm.Result run = run(List.of(), Map.of(), List.of(), "sign", "--slot", SLOT,
        "--in", Files.write(dir.resolve("to-sign"), message).toString(), "--pin-file", pinFile.toString());
    assertEquals(0, run.exitCode, () -> "the signature for the cases: " + run);
    return run.stdoutBytes;
  }

  // No regular file may grow, the tool's standard error neither: it goes through a pipe, to
  // ChildJvm's file by cat, which the limit does not bind. Standard output joins it.
  private static List<String> prefix(Shell shell) {
    String tool = shell.noFileGrows()
        ? "set -o pipefail; (" + shell.commands() + " && ulimit -f 0 && exec \"$@\") 2>&1 | cat >&2"
        : shell.commands() + " && exec \"$@\"";
    return List.of("bash", "-c", tool, "bash");
  }

  /**
   * SoftHSM2 rewrites its token's files at login, and under the limit it empties them: each run
   * that limits file sizes gets a copy of the token of its own.
   */
  private Map<String, String> tokenCopy(String name) throws IOException {
    Path copy = dir.resolve("token-" + name);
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
    return Map.of("SOFTHSM2_CONF", copy.resolve("softhsm2.conf").toString());
  }

  private static Check holds(byte[] content, String mode) {
    return out -> {
      if (!Arrays.equals(content, Files.readAllBytes(out))) return "the file does not hold what the command writes";
      String actual = PosixFilePermissions.toString(Files.getPosixFilePermissions(out, LinkOption.NOFOLLOW_LINKS));
      return actual.equals(mode) ? null : "the file is " + actual + ", not " + mode;
    };
  }

  private static String holdsOld(Path file) throws IOException {
    byte[] now = Files.readAllBytes(file);
    return Arrays.equals(OLD, now) ? null : file + " changed: it holds " + now.length + " other bytes";
  }

  private static List<Output> outputs(Writer w) {
    String link = "kelvane: %s is a symbolic link: not written through it; name the file itself with --out";
    return List.of(
        new Output("a new file", out -> {}, PLAIN, true, "", holds(w.content(), w.mode())),
        new Output("a new file under umask 077", out -> {}, new Shell("umask 077", false), true, "",
            holds(w.content(), "rw-------")),
        new Output("an existing file of other access",
            out -> Files.setPosixFilePermissions(Files.write(out, OLD), PosixFilePermissions.fromString("rwxrw-rw-")),
            PLAIN, true, "", holds(w.content(), w.mode())),
        new Output("a symbolic link to a file",
            out -> Files.createSymbolicLink(out, Files.write(out.resolveSibling("other"), OLD)),
            PLAIN, false, link, out -> Files.isSymbolicLink(out) ? holdsOld(out.resolveSibling("other")) : "the link is gone"),
        new Output("a symbolic link to nothing",
            out -> Files.createSymbolicLink(out, out.resolveSibling("absent")),
            PLAIN, false, link, out -> Files.exists(out.resolveSibling("absent")) ? "the link's target was made" : null),
        new Output("a directory", Files::createDirectory,
            PLAIN, false, "kelvane: %s is not a regular file: not replaced",
            out -> Files.isDirectory(out) ? null : "the directory is gone"),
        new Output("an existing file, when no file may grow (ulimit -f 0)", out -> Files.write(out, OLD),
            new Shell("umask 022", true), false, "kelvane: cannot write %s: File too large", ToolFilesTest::holdsOld));
  }

  /**
   * decrypt's plaintext is for its owner alone, sign's signature and cert's certificate are public:
   * each is written whole or not at all, never through a link.
   */
  @Test
  void outIsWrittenWholeOrNotAtAllAndNeverThroughALink() throws IOException {
    List<String> wrong = new ArrayList<>();
    int n = 0;
    for (Writer w : writers()) {
      for (Output c : outputs(w)) {
        String name = w.name() + ", " + c.name();
        Path case_ = Files.createDirectory(dir.resolve("case" + n++));
        Path out = case_.resolve("out");
        c.setup().in(out);
        List<Path> before = listing(case_);

        List<String> args = new ArrayList<>(w.args());
        args.addAll(List.of("--out", out.toString()));
        ChildJvm.Result run = run(prefix(c.shell()), c.shell().noFileGrows() ? tokenCopy(case_.getFileName().toString()) : Map.of(), List.of(),
            args.toArray(new String[0]));

        int exitStatus = c.written() ? 0 : 9;
        String stderr = c.written() ? w.written() : w.failed() + line(String.format(c.stderr(), out));
        if (run.exitCode != exitStatus || !run.stdout().isEmpty() || !Pattern.matches(stderr, run.stderr)) {
          wrong.add(name + ": expected exit status " + exitStatus + " and stderr /" + stderr + "/, got " + run);
        }
        String problem = c.check().in(out);
        if (problem != null) wrong.add(name + ": " + problem);
        List<Path> after = listing(case_);
        List<Path> expected = c.written() && !before.contains(out)
            ? Stream.concat(before.stream(), Stream.of(out)).sorted().collect(Collectors.toList())
            : before;
        if (!after.equals(expected)) wrong.add(name + ": the directory holds " + after + ", expected " + expected);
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
