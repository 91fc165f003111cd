package qorvex.test;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Assumptions;

/** Runs the real tools of the field (the JDK's keytool and jarsigner, openssl) as child processes. */
final class Tools {
  private static final long TIMEOUT_SECONDS = 120;

  private Tools() {}

  /** A tool's exit code and its standard output and error, together in their order. */
  static final class Run {
    final int exitCode;
    final String output;

    Run(int exitCode, String output) {
      this.exitCode = exitCode;
      this.output = output;
    }

    @Override
    public String toString() {
      return "exit code " + exitCode + "\n" + output;
    }
  }

  /** A tool of the JDK this test runs on. */
  static String jdkTool(String name) {
    return Path.of(System.getProperty("java.home"), "bin", name).toString();
  }

  /**
   * A tool of the JDK this test runs on, its JVM given this JVM's native-access options (-J), as
   * a user on JDK 22 or later starts it to let the provider load the native library.
   */
  static List<String> jdkToolCommand(String name) {
    List<String> command = new ArrayList<>(List.of(jdkTool(name)));
    for (String option : ChildJvm.nativeAccessOptions()) command.add("-J" + option);
    return command;
  }

  /** openssl from PATH; the test is aborted (skipped) without it. */
  static String openssl() {
    Path openssl = Fixture.onPath("openssl");
    if (openssl == null) Assumptions.abort("SKIPPED: openssl is not installed (package openssl)");
    return openssl.toString();
  }

  static Run run(Path directory, String... command) {
    return run(directory, Arrays.asList(command));
  }

  static Run run(Path directory, List<String> command) {
    try {
      Path output = Files.createTempFile("tool", ".out");
      try {
        Process process = new ProcessBuilder(new ArrayList<>(command)).directory(directory.toFile())
            .redirectErrorStream(true).redirectOutput(output.toFile())
            .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null"))).start();
        if (!process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
          process.destroyForcibly().waitFor();
          throw new AssertionError(command + " did not end within " + TIMEOUT_SECONDS + " s");
        }
        Run run = new Run(process.exitValue(), Files.readString(output, StandardCharsets.ISO_8859_1));
        if (ChildJvm.hasNativeAccessWarning(run.output)) {
          throw new AssertionError("native-access warning in " + command + ":\n" + run);
        }
        return run;
      } finally {
        Files.deleteIfExists(output);
      }
    } catch (IOException e) {
      throw new AssertionError("cannot run " + command, e);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new AssertionError("interrupted while running " + command, e);
    }
  }
}
