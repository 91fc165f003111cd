package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import javax.crypto.Cipher;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The command-line tool in kelvane.jar against the SoftHSM2 fixture, each run in a JVM of its own
 * (which starts its own token process): what it writes, its one-line errors and exit statuses,
 * and where the PIN goes.
 */
class ToolTest {
  private static final long TIMEOUT_SECONDS = 120;

  private static String slot;
  private static String pin;
  private static Path certDer;
  private static Path certPem;
  private static X509Certificate certificate;

  @TempDir Path dir;

  @BeforeAll
  static void fixture() {
    slot = SoftHsm.slotText();
    pin = SoftHsm.pinText();
    certDer = Path.of(Fixture.setting("KELVANE_CERT0"));
    certPem = certDer.resolveSibling("cert0.pem");
    certificate = SoftHsm.cert0();
  }

  // ---- what the commands write ----

  @Test
  void listShowsTheFixtureTokenTrimmedAndNoModuleReport() {
    ChildJvm.Result run = ToolRun.tool("list");

    assertEquals(0, run.exitCode, run::toString);
    assertEquals("", run.stderr, run::toString);
    String block = ToolRun.blockOf(run.stdout(), slot);
    assertNotNull(block, () -> "no block for slot " + slot + ":\n" + run);
    String reader = String.format("SoftHSM slot ID 0x%x", Long.parseLong(slot));
    assertTrue(
        Pattern.matches(
            "slot " + slot + "\n"
                + "  reader:        " + Pattern.quote(reader) + "\n"
                + "  manufacturer:  SoftHSM project\n"
                + "  serial number: [0-9a-f]{16}\n"
                + "  label:         " + Pattern.quote(SoftHsm.LABEL) + "\n",
            block),
        block);
    assertFalse(run.stdout().contains("cryptokiVersion"), "the module report belongs to info alone");
  }

  @Test
  void infoPrintsExactlyTheModuleReport() throws Exception {
    String expected = InitializeReportTest.expectedReport(InitializeReportTest.moduleInfo());

    ChildJvm.Result run = ToolRun.tool("info");

    assertEquals(0, run.exitCode, run::toString);
    assertEquals(expected, run.stdout());
    assertEquals("", run.stderr);
  }

  @Test
  void certIsTheFixtureCertificateInDerAndPem() throws Exception {
    Path der = dir.resolve("cert.der");
    ChildJvm.Result toFile = ToolRun.tool("cert", "--slot", slot, "--out", der.toString());
    ChildJvm.Result pem = ToolRun.tool("cert", "--slot", slot, "--key", "0", "--pem");

    assertEquals(0, toFile.exitCode, toFile::toString);
    assertEquals("", toFile.stdout());
    assertArrayEquals(Files.readAllBytes(certDer), Files.readAllBytes(der));
    assertEquals(0, pem.exitCode, pem::toString);
    assertArrayEquals(Files.readAllBytes(certPem), pem.stdoutBytes, "the PEM as openssl wrote it");
    for (ChildJvm.Result run : List.of(toFile, pem)) {
      assertEquals(
          "subject: CN=kelvane test key 0\n"
              + "valid from " + certificate.getNotBefore().toInstant()
              + " to " + certificate.getNotAfter().toInstant() + "\n",
          run.stderr);
    }
  }

  @Test
  void signWritesASha256SignatureThatTheCertificateVerifies() throws Exception {
    Path message = write("message.txt", "Order 4711: 12 crates of figs\n".getBytes(StandardCharsets.UTF_8));
    Path signature = dir.resolve("message.sig");

    ChildJvm.Result run =
        ToolRun.tool("sign", "--slot", slot, "--in", message.toString(), "--out", signature.toString(),
            "--pin-env", "KELVANE_TEST_PIN");

    assertEquals(0, run.exitCode, run::toString);
    assertEquals("signature verified with the token's certificate\n", run.stderr);
    assertEquals("", run.stdout());
    assertTrue(KeyOperationsTest.verifies("SHA256withRSA", certificate.getPublicKey(), Files.readAllBytes(message),
        Files.readAllBytes(signature)));
    assertNoPin(run, pin);
  }

  @Test
  void signatureOnStandardOutputVerifiesWithOpenssl() throws Exception {
    String openssl = Tools.openssl();
    Path message = write("data.bin", new byte[] {0, 1, 2, (byte) 0xff, '\n'});

    ChildJvm.Result run = ToolRun.tool("sign", "--slot", slot, "--in", message.toString(), "--pin-env", "KELVANE_TEST_PIN");

    assertEquals(0, run.exitCode, run::toString);
    assertEquals(256, run.stdoutBytes.length, "standard output holds the 2048-bit signature alone");
    Path signature = write("data.sig", run.stdoutBytes);
    Path publicKey = dir.resolve("public.pem");
    Tools.Run extract =
        Tools.run(dir, openssl, "x509", "-in", certPem.toString(), "-pubkey", "-noout", "-out", publicKey.toString());
    assertEquals(0, extract.exitCode, extract::toString);
    Tools.Run verify =
        Tools.run(dir, openssl, "dgst", "-sha256", "-verify", publicKey.toString(), "-signature", signature.toString(),
            message.toString());
    assertEquals(0, verify.exitCode, verify.output);
    assertEquals("Verified OK\n", verify.output);
  }

  @Test
  void decryptRecoversWhatJavaEncryptedForTheCertificate() throws Exception {
    byte[] secret = "a session key, for instance\n".getBytes(StandardCharsets.UTF_8);
    Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    cipher.init(Cipher.ENCRYPT_MODE, certificate.getPublicKey());
    Path ciphertext = write("secret.enc", cipher.doFinal(secret));
    Path pinFile = write("pin", (pin + "\r\n").getBytes(StandardCharsets.UTF_8));
    Files.setPosixFilePermissions(pinFile, PosixFilePermissions.fromString("rw-------"));

    ChildJvm.Result run =
        ToolRun.tool("decrypt", "--slot", slot, "--in", ciphertext.toString(), "--pin-file", pinFile.toString());

    assertEquals(0, run.exitCode, run::toString);
    assertArrayEquals(secret, run.stdoutBytes, "standard output holds the plaintext alone");
    assertEquals("", run.stderr);
  }

  @Test
  void signWithAKeyThatHasNoCertificateSaysItWasNotChecked() throws Exception {
    Path message = write("m", new byte[] {'x'});
    ChildJvm.Result run = ToolRun.tool("sign", "--slot", slot, "--key", "1", "--in", message.toString(), "--pin-env",
        "KELVANE_TEST_PIN");

    assertEquals(0, run.exitCode, run::toString);
    assertEquals("no certificate for key 1 on the token: the signature was not checked\n", run.stderr);
    assertEquals(256, run.stdoutBytes.length);
    assertFalse(KeyOperationsTest.verifies("SHA256withRSA", certificate.getPublicKey(), new byte[] {'x'}, run.stdoutBytes),
        "k1 is not k0");
  }

  // ---- failures: one line, a status per kind ----

  private static final class Failing {
    final String name;
    final Map<String, String> env;
    final List<String> args;
    final int exitStatus;
    final String stderr;

    Failing(String name, Map<String, String> env, List<String> args, int exitStatus, String stderr) {
      this.name = name;
      this.env = env;
      this.args = args;
      this.exitStatus = exitStatus;
      this.stderr = stderr;
    }
  }

  /** The whole of standard error: one line, quoted, or a regex when it starts with "(?". */
  private static String line(String text) {
    return Pattern.quote(text + "\n");
  }

  /** One line naming what the module (by its description, whatever it is) answered, and the advice. */
  private static String answered(String start, String answer, String advice) {
    return Pattern.quote(start) + "the module '[^'\n]+' answered " + Pattern.quote(answer + "; " + advice + "\n");
  }

  /** SoftHSM2's slot without an initialised token, as list shows it: a blank label. */
  private static String uninitialisedSlot() {
    ChildJvm.Result run = ToolRun.tool("list");
    assertEquals(0, run.exitCode, run::toString);
    for (String block : run.stdout().split("\n\n")) {
      if (block.endsWith("  label:         ") || block.endsWith("  label:         \n")) {
        return block.substring("slot ".length(), block.indexOf('\n'));
      }
    }
    throw new AssertionError("list shows no slot with a blank label:\n" + run);
  }

  private List<Failing> failures() throws IOException {
    String message = write("message", new byte[] {'m'}).toString();
    String junk = write("junk.enc", new byte[256]).toString();
    String missing = dir.resolve("missing").toString();
    Map<String, String> none = Map.of();
    Map<String, String> wrongPin = Map.of("WRONG_PIN", "wrong-pin-" + pin + "x");
    Map<String, String> noModule = new HashMap<>();
    noModule.put("LD_LIBRARY_PATH", null);
    List<Failing> cases = new ArrayList<>();
    cases.add(new Failing("wrong PIN", wrongPin,
        List.of("sign", "--slot", slot, "--in", message, "--pin-env", "WRONG_PIN"),
        // SoftHSM2 raises CKF_USER_PIN_COUNT_LOW after a wrong PIN, though it never locks one.
        6, line("kelvane: the token in slot " + slot + " refused the PIN; the token reports that few tries are left before it locks the PIN")));
    cases.add(new Failing("unknown slot, shown unsigned, with the module's answer", none,
        List.of("cert", "--slot", "4294967295"),
        5, answered("kelvane: no token in slot 4294967295: ", "C_GetSlotInfo with CKR_SLOT_ID_INVALID (0x3)",
            "list shows the slots that hold a token")));
    cases.add(new Failing("unknown slot: no PIN is asked for", none,
        List.of("decrypt", "--slot", "5", "--in", junk),
        5, answered("kelvane: no token in slot 5: ", "C_GetSlotInfo with CKR_SLOT_ID_INVALID (0x3)",
            "list shows the slots that hold a token")));
    String uninitialised = uninitialisedSlot();
    cases.add(new Failing("token not initialised: the PIN is never said to be refused", none,
        List.of("sign", "--slot", uninitialised, "--in", message, "--pin-env", "KELVANE_TEST_PIN"),
        5, answered("kelvane: no session could be opened on slot " + uninitialised + ", so no PIN was tried: ",
            "C_OpenSession with CKR_TOKEN_NOT_RECOGNIZED (0xe1)",
            "check that the slot holds a token of this module and that the token is initialised")));
    cases.add(new Failing("key without certificate", none,
        List.of("cert", "--slot", slot, "--key", "1"),
        7, line("kelvane: no certificate for key 1 in slot " + slot
            + ": the token has no such RSA public key, no certificate with that key's ID, or no session for it")));
    cases.add(new Failing("no such private key", none,
        List.of("sign", "--slot", slot, "--key", "9", "--in", message, "--pin-env", "KELVANE_TEST_PIN"),
        7, line("kelvane: no RSA private key 9 on the token in slot " + slot)));
    cases.add(new Failing("token refuses the ciphertext: the library's line comes first", none,
        List.of("decrypt", "--slot", slot, "--in", junk, "--pin-env", "KELVANE_TEST_PIN"),
        8, "Decrypt failed [^\n]*=[0-9-]+\n"
            + line("kelvane: the token in slot " + slot + " refused to decrypt " + junk + " with key 0")));
    cases.add(new Failing("module missing", noModule,
        List.of("list"),
        4, line("kelvane: the module OmbrelPKCS11.dll was not found on the library path (LD_LIBRARY_PATH and"
            + " the system library directories): install the token's driver, or link OmbrelPKCS11.dll to the"
            + " vendor's PKCS #11 module there")));
    cases.add(new Failing("module present but refuses to start: its answer and what to check",
        Map.of("SOFTHSM2_CONF", missing),
        List.of("info"),
        4, line("kelvane: the module OmbrelPKCS11.dll (" + SoftHsm.moduleDir()
            + "/OmbrelPKCS11.dll) did not start: it answered C_Initialize with CKR_GENERAL_ERROR (0x5); check the"
            + " token driver's installation and configuration and the device; for a module that reaches its token"
            + " over the network (such as p11-kit's client), that its server runs and can be reached")));
    cases.add(new Failing("input missing", none,
        List.of("sign", "--slot", slot, "--in", missing, "--pin-env", "KELVANE_TEST_PIN"),
        9, line("kelvane: cannot read " + missing + ": no such file or directory")));
    cases.add(new Failing("output unwritable", none,
        List.of("cert", "--slot", slot, "--out", missing + "/cert.der"),
        9, line("kelvane: cannot write " + missing + "/cert.der: no such file or directory")));
    cases.add(new Failing("PIN variable unset", none,
        List.of("sign", "--slot", slot, "--in", message, "--pin-env", "NO_SUCH_VARIABLE_FOR_KELVANE"),
        2, line("kelvane: the environment variable NO_SUCH_VARIABLE_FOR_KELVANE is not set")));
    cases.add(new Failing("no console and no PIN option", none,
        List.of("sign", "--slot", slot, "--in", message),
        2, line("kelvane: no console to read the PIN from: give --pin-file FILE or --pin-env NAME")));
    cases.add(new Failing("PIN on the command line, not echoed", none,
        List.of("sign", "--slot", slot, "--in", message, "--pin=" + pin),
        2, line("kelvane: a PIN is never taken from the command line, where other users can see it:"
            + " use --pin-file FILE or --pin-env NAME, or type it when asked")));
    cases.add(new Failing("stray argument, not echoed", none,
        List.of("sign", "--slot", slot, "--in", message, pin),
        2, line("kelvane: sign takes no arguments other than options (--help for them)")));
    cases.add(new Failing("no command", none, List.of(),
        2, line("kelvane: no command given (commands: list, info, cert, sign, decrypt; --help for more)")));
    cases.add(new Failing("unknown command", none, List.of("verify"),
        2, line("kelvane: unknown command verify (commands: list, info, cert, sign, decrypt)")));
    cases.add(new Failing("slot missing", none, List.of("cert"),
        2, line("kelvane: cert needs --slot S (list shows the slots that hold a token)")));
    cases.add(new Failing("slot beyond 32 bits", none, List.of("cert", "--slot", "4294967296"),
        2, line("kelvane: --slot takes a slot number from 0 to 4294967295, not '4294967296'")));
    cases.add(new Failing("negative key", none, List.of("cert", "--slot", slot, "--key=-1"),
        2, line("kelvane: --key takes a key index from 0 to 2147483647, not '-1'")));
    cases.add(new Failing("option of another command", none, List.of("list", "--slot", slot),
        2, line("kelvane: unknown option --slot for list (list --help lists them)")));
    cases.add(new Failing("option twice", none, List.of("cert", "--slot", slot, "--slot", slot),
        2, line("kelvane: --slot is given twice")));
    cases.add(new Failing("both PIN sources", none,
        List.of("sign", "--slot", slot, "--in", message, "--pin-env", "A", "--pin-file", message),
        2, line("kelvane: give --pin-file or --pin-env, not both")));
    return cases;
  }

  @Test
  void failuresAreOneLineWithTheirOwnExitStatus() throws IOException {
    List<String> wrong = new ArrayList<>();
    for (Failing c : failures()) {
      ChildJvm.Result run = ToolRun.tool(c.env, c.args.toArray(new String[0]));
      if (run.exitCode != c.exitStatus || !run.stdout().isEmpty() || !Pattern.matches(c.stderr, run.stderr)) {
        wrong.add(c.name + ": expected exit status " + c.exitStatus + " and stderr /" + c.stderr + "/, got " + run);
      }
      String leaked = c.env.getOrDefault("WRONG_PIN", pin);
      if (containsPin(run.stdout(), leaked) || containsPin(run.stderr, leaked)) {
        wrong.add(c.name + ": the PIN appears in the output: " + run);
      }
    }
    assertEquals(List.of(), wrong);
  }

  /**
   * p11-kit's RPC client behind the fixed name with no server at its address: it starts and lists
   * no slot ("p11-kit (no connection)"). The messages name that module and what to check; none
   * says the PIN was refused, since no login happened.
   */
  @Test
  void aRemoteModuleWithoutItsServerIsNamedAndNoPinIsSaidRefused() throws IOException {
    Path client = Path.of("/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so");
    assumeTrue(Files.exists(client), client + " is missing (package p11-kit-modules)");
    Path moduleDir = Files.createDirectories(dir.resolve("client"));
    Files.createSymbolicLink(moduleDir.resolve("OmbrelPKCS11.dll"), client);
    Map<String, String> noServer = new HashMap<>();
    noServer.put("LD_LIBRARY_PATH", moduleDir.toString());
    noServer.put("P11_KIT_SERVER_ADDRESS", "unix:path=" + dir.resolve("no-server.sock"));
    String message = write("message", new byte[] {'m'}).toString();
    String module = "the module 'p11-kit (no connection)'";
    List<Failing> cases = List.of(
        new Failing("list", noServer, List.of("list"),
            5, line("kelvane: no slot holds a token: " + module + " lists no slot; check that the token is"
                + " inserted, its reader connected and the module set up; for a module that reaches its token"
                + " over the network (such as p11-kit's client), that its server runs and can be reached")),
        new Failing("sign on the slot the server had", noServer,
            List.of("sign", "--slot", "17", "--in", message, "--pin-env", "KELVANE_TEST_PIN"),
            5, line("kelvane: no token in slot 17: " + module
                + " answered C_GetSlotInfo with CKR_SLOT_ID_INVALID (0x3); list shows the slots that hold a token")),
        new Failing("cert", noServer, List.of("cert", "--slot", "17"),
            5, line("kelvane: no token in slot 17: " + module
                + " answered C_GetSlotInfo with CKR_SLOT_ID_INVALID (0x3); list shows the slots that hold a token")));
    List<String> wrong = new ArrayList<>();
    for (Failing c : cases) {
      ChildJvm.Result run = ToolRun.tool(c.env, c.args.toArray(new String[0]));
      if (run.exitCode != c.exitStatus || !run.stdout().isEmpty() || !Pattern.matches(c.stderr, run.stderr)) {
        wrong.add(c.name + ": expected exit status " + c.exitStatus + " and stderr /" + c.stderr + "/, got " + run);
      }
      if (run.stderr.contains("PIN")) wrong.add(c.name + ": the message speaks of the PIN: " + run);
    }
    ChildJvm.Result info = ToolRun.tool(noServer, "info");
    if (info.exitCode != 0 || !info.stdout().contains("libraryDescription:p11-kit (no connection)")) {
      wrong.add("info: the report names the client without a connection: " + info);
    }
    assertEquals(List.of(), wrong);
  }

  @Test
  void helpNamesEveryCommandAndExitStatus() {
    ChildJvm.Result general = ToolRun.tool("--help");
    assertEquals(0, general.exitCode, general::toString);
    for (String command : List.of("list", "info", "cert", "sign", "decrypt")) {
      assertTrue(general.stdout().contains("\n  " + command + " "), command);
      ChildJvm.Result help = ToolRun.tool(command, "--help");
      assertEquals(0, help.exitCode, help::toString);
      assertTrue(help.stdout().startsWith("usage: java -jar kelvane.jar " + command), help::toString);
      assertEquals(command.equals("sign") || command.equals("decrypt"), help.stdout().contains("--pin-env NAME"));
    }
    String[] statuses = {
      "0   success", "1   the tool itself", "2   the command line", "3   the native library",
      "4   the module", "5   no token", "6   the token refused the PIN", "7   no such key",
      "8   the token refused to sign", "9   a file could not be read"
    };
    for (String status : statuses) assertTrue(general.stdout().contains("\n  " + status), status);
  }

  // ---- where the PIN goes ----

  @Test
  void consolePinIsReadWithoutEcho() throws Exception {
    Path script = Fixture.onPath("script");
    assumeTrue(script != null, "script (util-linux) is not installed: no terminal to type a PIN into");
    Path message = write("m", new byte[] {'c'});
    Path signature = dir.resolve("m.sig");
    String command = shellQuoted(toolCommand("sign", "--slot", slot, "--in", message.toString(), "--out",
        signature.toString()));
    Process process =
        new ProcessBuilder(script.toString(), "-q", "-e", "-c", command, "/dev/null").redirectErrorStream(true).start();

    ByteArrayOutputStream seen = new ByteArrayOutputStream();
    InputStream output = process.getInputStream();
    String prompt = "PIN for the token in slot " + slot + ": ";
    while (!seen.toString(StandardCharsets.UTF_8).contains(prompt)) {
      int next = output.read();
      assertTrue(next >= 0, () -> "no PIN prompt in: " + seen);
      seen.write(next);
    }
    // The console turns echo off before it prints the prompt.
    try (OutputStream typing = process.getOutputStream()) {
      typing.write((pin + "\r").getBytes(StandardCharsets.UTF_8));
    }
    output.transferTo(seen);
    assertTrue(process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS));
    String screen = seen.toString(StandardCharsets.UTF_8);

    assertEquals(0, process.exitValue(), screen);
    assertNoJvmWarning(screen);
    assertTrue(screen.contains("signature verified with the token's certificate"), screen);
    assertFalse(containsPin(screen, pin), () -> "the PIN was echoed: " + screen);
    assertTrue(KeyOperationsTest.verifies("SHA256withRSA", certificate.getPublicKey(), new byte[] {'c'},
        Files.readAllBytes(signature)));
  }

  @Test
  void pinIsInNoProcessArgumentsAndNotInTheTokenProcessEnvironment() throws Exception {
    Path message = write("m", new byte[] {'p'});
    ProcessBuilder builder =
        new ProcessBuilder(toolCommand("sign", "--slot", slot, "--in", message.toString(), "--out",
                dir.resolve("sig").toString(), "--pin-env", "TOOL_TEST_PIN"))
            .redirectOutput(dir.resolve("out").toFile())
            .redirectError(dir.resolve("err").toFile());
    // The fixture's own copies of the PIN (KELVANE_TEST_PIN, KELVANE_FLOW_PIN) go: the one that
    // --pin-env names is the tool's to keep from the token process.
    builder.environment().values().removeIf(pin::equals);
    builder.environment().put("TOOL_TEST_PIN", pin);
    Process tool = builder.start();

    // Every command line each process showed: a child is first seen as the JDK's spawn helper,
    // before it executes the token process's JVM.
    Map<Long, Set<List<String>>> arguments = new LinkedHashMap<>();
    Map<Long, List<String>> environments = new LinkedHashMap<>();
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(TIMEOUT_SECONDS);
    while (tool.isAlive() && System.nanoTime() < deadline) {
      List<ProcessHandle> tree = new ArrayList<>();
      tree.add(tool.toHandle());
      tool.toHandle().descendants().forEach(tree::add);
      for (ProcessHandle process : tree) {
        List<String> args = procList(process.pid(), "cmdline");
        if (args.isEmpty()) continue;
        arguments.computeIfAbsent(process.pid(), pid -> new LinkedHashSet<>()).add(args);
        // Read only once the process runs the worker: the spawn helper's own environment is
        // the tool's, not the one it hands on.
        if (args.contains("qorvex.tool.TokenWorker")) {
          List<String> env = procList(process.pid(), "environ");
          if (!env.isEmpty()) environments.putIfAbsent(process.pid(), env);
        }
      }
      Thread.sleep(2);
    }
    assertTrue(tool.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS));
    assertEquals(0, tool.exitValue(), () -> read(dir.resolve("err")));
    assertNoJvmWarning(read(dir.resolve("out")) + read(dir.resolve("err")));

    List<Long> workers =
        arguments.entrySet().stream()
            .filter(e -> e.getValue().stream().anyMatch(args -> args.contains("qorvex.tool.TokenWorker")))
            .map(Map.Entry::getKey)
            .collect(Collectors.toList());
    assertEquals(1, workers.size(), () -> "the token process was not seen: " + arguments);
    for (Set<List<String>> seen : arguments.values()) {
      for (List<String> args : seen) {
        for (String arg : args) assertFalse(containsPin(arg, pin), () -> "the PIN is in the arguments " + args);
      }
    }
    List<String> workerEnvironment = environments.get(workers.get(0));
    assertNotNull(workerEnvironment, "the token process's environment was not seen");
    for (String variable : workerEnvironment) {
      assertFalse(variable.startsWith("TOOL_TEST_PIN="), "the token process inherited the PIN's variable");
      assertFalse(containsPin(variable.substring(variable.indexOf('=') + 1), pin), variable);
    }
    assertFalse(containsPin(read(dir.resolve("out")) + read(dir.resolve("err")), pin));
  }

  // ---- the jar alone, as a user runs it ----

  @Test
  void jarFindsTheLibraryBesideItAndSaysWhenItIsNotThere() throws Exception {
    Path jar = ToolRun.kelvaneJar();
    Path library = ToolRun.libraryDir().resolve(System.mapLibraryName("kelvane"));
    Path alone = Files.createDirectories(dir.resolve("alone"));
    Path withLibrary = Files.createDirectories(dir.resolve("with-library"));
    Files.copy(jar, alone.resolve("kelvane.jar"));
    Files.copy(jar, withLibrary.resolve("kelvane.jar"));
    Files.copy(library, withLibrary.resolve(library.getFileName()), StandardCopyOption.COPY_ATTRIBUTES);

    ChildJvm.Result found = runJar(withLibrary.resolve("kelvane.jar"), null, "list");
    ChildJvm.Result missing = runJar(alone.resolve("kelvane.jar"), null, "list");

    assertEquals(0, found.exitCode, found::toString);
    assertEquals("", found.stderr, found::toString);
    assertTrue(found.stdout().startsWith("slot "), found::toString);
    assertNotNull(ToolRun.blockOf(found.stdout(), slot), found::toString);
    assertEquals(3, missing.exitCode, missing::toString);
    assertEquals("", missing.stdout(), missing::toString);
    assertTrue(
        Pattern.matches(
            "kelvane: the native library libkelvane\\.so could not be loaded \\(no loadable libkelvane\\.so for"
                + " linux-x86_64: 1\\. java\\.library\\.path: no kelvane in java\\.library\\.path[^\n]*; 2\\. beside"
                + " the jar: no file " + Pattern.quote(alone.resolve("libkelvane.so").toString()) + "; 3\\. inside the"
                + " jar: no natives/linux-x86_64/libkelvane\\.so: none is bundled for linux-x86_64\\. Supply one with"
                + " -Dkelvane\\.library\\.path=FILE, in a directory on java\\.library\\.path, or beside kelvane\\.jar\\)\n",
            missing.stderr),
        missing::toString);
  }

  @Test
  void cmakeInstallLaysOutALibraryAndJarThatRunTheTool() throws Exception {
    String build = Fixture.optionalSetting("KELVANE_BUILD_DIR");
    String cmake = Fixture.optionalSetting("KELVANE_CMAKE");
    assumeTrue(build != null && cmake != null, "KELVANE_BUILD_DIR and KELVANE_CMAKE are not set");
    Path prefix = dir.resolve("prefix");

    Tools.Run install = Tools.run(dir, cmake, "--install", build, "--prefix", prefix.toString());
    assertEquals(0, install.exitCode, install::toString);

    List<Path> installed;
    try (var files = Files.walk(prefix)) {
      installed = files.filter(Files::isRegularFile).map(prefix::relativize).sorted().collect(Collectors.toList());
    }
    Path jar = Path.of("share", "java", "kelvane.jar");
    Optional<Path> library =
        installed.stream().filter(p -> p.getFileName().toString().equals("libkelvane.so")).findFirst();
    assertTrue(installed.contains(jar), installed::toString);
    assertTrue(library.isPresent() && library.get().startsWith("lib"), installed::toString);

    ChildJvm.Result info = runJar(prefix.resolve(jar), prefix.resolve(library.get()).getParent(), "info");
    assertEquals(0, info.exitCode, info::toString);
    assertTrue(info.stdout().startsWith("cryptokiVersion\n"), info::toString);
  }

  // ---- helpers ----

  /** java, this JVM's options and class path, the tool's main class: as ToolRun launches it. */
  private static List<String> toolCommand(String... args) {
    List<String> command = new ArrayList<>();
    command.add(ChildJvm.java());
    command.addAll(ToolRun.classPathLaunch(ChildJvm.standardOptions(), args));
    return command;
  }

  /** java -Xcheck:jni -jar JAR, with java.library.path only if given, as a user runs the jar. */
  private static ChildJvm.Result runJar(Path jar, Path libraryPath, String... args) {
    List<String> options = new ArrayList<>(List.of("-Xcheck:jni"));
    if (libraryPath != null) options.add("-Djava.library.path=" + libraryPath);
    return ChildJvm.launch(List.of(), ToolRun.jarLaunch(options, jar, args), Map.of());
  }

  /** A child's output free of JNI check and native-access warnings. */
  private static void assertNoJvmWarning(String output) {
    assertFalse(ChildJvm.hasJniWarning(output), output);
    assertFalse(ChildJvm.hasNativeAccessWarning(output), output);
  }

  /** The PIN as a word of its own: digits of a slot ID or serial number do not count. */
  private static boolean containsPin(String text, String secret) {
    if (!secret.chars().allMatch(Character::isLetterOrDigit)) return text.contains(secret);
    return Pattern.compile("(?<![\\p{Alnum}])" + Pattern.quote(secret) + "(?![\\p{Alnum}])").matcher(text).find();
  }

  private static void assertNoPin(ChildJvm.Result run, String secret) {
    assertFalse(containsPin(run.stdout(), secret) || containsPin(run.stderr, secret), run::toString);
  }

  /** NUL-separated /proc/PID/cmdline or environ; empty once the process is gone. */
  private static List<String> procList(long pid, String name) {
    try {
      String content = new String(Files.readAllBytes(Path.of("/proc", Long.toString(pid), name)), StandardCharsets.UTF_8);
      if (content.isEmpty()) return List.of();
      return Arrays.asList(content.split("\0"));
    } catch (IOException e) {
      return List.of();
    }
  }

  private Path write(String name, byte[] content) throws IOException {
    return Files.write(dir.resolve(name), content);
  }

  private static String read(Path file) {
    try {
      return Files.readString(file, StandardCharsets.ISO_8859_1);
    } catch (IOException e) {
      return "(" + file + " unreadable: " + e + ")";
    }
  }

  private static String shellQuoted(List<String> words) {
    return words.stream().map(w -> "'" + w.replace("'", "'\\''") + "'").collect(Collectors.joining(" "));
  }
}
