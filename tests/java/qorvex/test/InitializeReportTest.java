package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import qorvex.Token;

/**
 * initialize against SoftHSM2: the report it prints is checked byte for byte against what the
 * module itself answers to C_GetInfo, read with pkcs11-tool, outside the library.
 */
class InitializeReportTest {

  /** Child main: two initialize calls; their results go to stderr, stdout is the library's alone. */
  public static final class TwoStarts {
    public static void main(String[] args) {
      long first = Token.initialize();
      long second = Token.initialize();
      System.err.println("results: " + first + " " + second);
    }
  }

  @Test
  void firstStartPrintsTheModuleReportAndASecondStartFailsSilently() throws Exception {
    String expected = expectedReport(moduleInfo());

    ChildJvm.Result child = ChildJvm.run(TwoStarts.class);

    assertEquals(0, child.exitCode, child::toString);
    assertEquals("results: 0 -1", resultLine(child), child::toString);
    assertEquals(expected, child.stdout(), "the report, and nothing after it");
  }

  /** C_GetInfo as pkcs11-tool shows it, text fields with their trailing blanks cut off. */
  static final class ModuleInfo {
    int cryptokiMajor;
    int cryptokiMinor;
    String manufacturer;
    String description;
    int libraryMajor;
    int libraryMinor;
  }

  static String expectedReport(ModuleInfo info) {
    // CK_INFO.flags is reserved in v2.x and must be zero; pkcs11-tool does not show it.
    return "cryptokiVersion\n"
        + String.format("major:%02x minor:%02x \n", info.cryptokiMajor, info.cryptokiMinor)
        + "flags:00000000 \n"
        + "libraryDescription:" + padded(info.description) + " \n"
        + "libraryVersion\n"
        + String.format("major:%02x minor:%02x \n", info.libraryMajor, info.libraryMinor)
        + "manufacturerID:" + padded(info.manufacturer) + " \n";
  }

  /** The record's 32-character field, from the text pkcs11-tool printed without its blanks. */
  static String padded(String trimmed) {
    if (trimmed.length() > 32) throw new AssertionError("field longer than 32: '" + trimmed + "'");
    return trimmed + " ".repeat(32 - trimmed.length());
  }

  static ModuleInfo moduleInfo() throws IOException, InterruptedException {
    Path moduleDir = SoftHsm.moduleDir();
    Path tool = Fixture.onPath("pkcs11-tool");
    assumeTrue(tool != null, "pkcs11-tool (OpenSC) is not installed: cannot read the module's C_GetInfo");

    Process process =
        new ProcessBuilder(
                tool.toString(), "--module", moduleDir.resolve("OmbrelPKCS11.dll").toString(), "--show-info")
            .redirectErrorStream(true)
            .start();
    String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    if (!process.waitFor(60, TimeUnit.SECONDS) || process.exitValue() != 0) {
      throw new AssertionError("pkcs11-tool --show-info failed:\n" + output);
    }
    return parseShowInfo(output);
  }

  // pkcs11-tool prints its labels in a column of 17 characters:
  //   Cryptoki version 2.40
  //   Manufacturer     SoftHSM
  //   Library          Implementation of PKCS11 (ver 2.6)
  static ModuleInfo parseShowInfo(String output) {
    ModuleInfo info = new ModuleInfo();
    Matcher version = match("^Cryptoki version (\\d+)\\.(\\d+)$", output);
    info.cryptokiMajor = Integer.parseInt(version.group(1));
    info.cryptokiMinor = Integer.parseInt(version.group(2));
    info.manufacturer = match("^Manufacturer     (.*)$", output).group(1);
    Matcher library = match("^Library          (.*) \\(ver (\\d+)\\.(\\d+)\\)$", output);
    info.description = library.group(1);
    info.libraryMajor = Integer.parseInt(library.group(2));
    info.libraryMinor = Integer.parseInt(library.group(3));
    return info;
  }

  private static Matcher match(String regex, String output) {
    Matcher matcher = Pattern.compile(regex, Pattern.MULTILINE).matcher(output);
    if (!matcher.find()) throw new AssertionError("no line /" + regex + "/ in:\n" + output);
    return matcher;
  }

  static String resultLine(ChildJvm.Result child) {
    List<String> lines = new ArrayList<>();
    for (String line : child.stderr.split("\n")) {
      if (line.startsWith("results: ")) lines.add(line);
    }
    return String.join("\n", lines);
  }
}
