package qorvex.test;

import java.io.File;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * Runs a main class in a JVM of its own. The library writes its lines with C stdio to the
 * process's standard output, out of reach of System.out; a child process is where a test can
 * see them byte for byte.
 *
 * <p>The child runs the same java, class path and library path as this JVM, under -Xcheck:jni
 * and this JVM's native-access options. A child whose output shows a JNI check warning or a
 * native-access warning fails the calling test.
 */
public final class ChildJvm {
  private static final long TIMEOUT_SECONDS = 120;

  private ChildJvm() {}

  /** What a child JVM left behind. Standard output is kept as bytes, shown as ISO-8859-1. */
  public static final class Result {
    public final int exitCode;
    public final byte[] stdoutBytes;
    public final String stderr;

    Result(int exitCode, byte[] stdoutBytes, String stderr) {
      this.exitCode = exitCode;
      this.stdoutBytes = stdoutBytes;
      this.stderr = stderr;
    }

    /** Standard output, one char per byte, so that a comparison is a byte-for-byte one. */
    public String stdout() {
      return new String(stdoutBytes, StandardCharsets.ISO_8859_1);
    }

    @Override
    public String toString() {
      return "exit code " + exitCode + "\n--- stdout ---\n" + stdout() + "\n--- stderr ---\n" + stderr;
    }
  }

  public static Result run(Class<?> mainClass, String... args) {
    return run(mainClass, Collections.emptyMap(), args);
  }

  /**
   * @param env changes to this JVM's environment for the child; a null value removes the variable
   */
  public static Result run(Class<?> mainClass, Map<String, String> env, String... args) {
    List<String> arguments = new ArrayList<>(standardOptions());
    arguments.add("-cp");
    arguments.add(System.getProperty("java.class.path"));
    arguments.add(mainClass.getName());
    Collections.addAll(arguments, args);
    return launch(List.of(), arguments, env);
  }

  /** This JVM's java executable. */
  public static String java() {
    return Path.of(System.getProperty("java.home"), "bin", "java").toString();
  }

  /** The Java feature release of this JVM (17, 25): the children run the same. */
  public static int feature() {
    return Runtime.version().feature();
  }

  /**
   * The options every child gets: -Xcheck:jni, this JVM's library path, and this JVM's own
   * native-access options, so that a child is held to the same rule as the tests.
   */
  public static List<String> standardOptions() {
    List<String> options = new ArrayList<>();
    options.add("-Xcheck:jni");
    options.addAll(nativeAccessOptions());
    options.add("-Djava.library.path=" + System.getProperty("java.library.path"));
    return options;
  }

  /** The --enable-native-access and --illegal-native-access options this JVM was started with. */
  public static List<String> nativeAccessOptions() {
    List<String> options = new ArrayList<>();
    for (String option : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
      if (option.startsWith("--enable-native-access") || option.startsWith("--illegal-native-access")) {
        options.add(option);
      }
    }
    return options;
  }

  /**
   * Runs {@code java ARGUMENTS} (nothing added to them), standard input from /dev/null.
   *
   * @param prefix words put before the java command (a shell that sets a limit first), or empty
   * @param env changes to this JVM's environment for the child; a null value removes the variable
   */
  public static Result launch(List<String> prefix, List<String> javaArguments, Map<String, String> env) {
    List<String> command = new ArrayList<>(prefix);
    command.add(java());
    command.addAll(javaArguments);

    File out = null;
    File err = null;
    try {
      out = File.createTempFile("child-jvm", ".out");
      err = File.createTempFile("child-jvm", ".err");
      ProcessBuilder builder = new ProcessBuilder(command).redirectOutput(out).redirectError(err);
      builder.redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")));
      for (Map.Entry<String, String> change : env.entrySet()) {
        if (change.getValue() == null) {
          builder.environment().remove(change.getKey());
        } else {
          builder.environment().put(change.getKey(), change.getValue());
        }
      }
      Process process = builder.start();
      if (!process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
        process.destroyForcibly().waitFor();
        throw new AssertionError(command + " did not end within " + TIMEOUT_SECONDS + " s");
      }
      Result result =
          new Result(
              process.exitValue(),
              Files.readAllBytes(out.toPath()),
              Files.readString(err.toPath(), StandardCharsets.ISO_8859_1));
      if (hasJniWarning(result.stdout()) || hasJniWarning(result.stderr)) {
        throw new AssertionError("JNI check warning in " + command + ":\n" + result);
      }
      if (hasNativeAccessWarning(result.stdout()) || hasNativeAccessWarning(result.stderr)) {
        throw new AssertionError("native-access warning in " + command + ":\n" + result);
      }
      return result;
    } catch (IOException e) {
      throw new AssertionError("cannot run " + command, e);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
      throw new AssertionError("interrupted while running " + command, e);
    } finally {
      if (out != null) out.delete();
      if (err != null) err.delete();
    }
  }

  static boolean hasJniWarning(String output) {
    return output.contains("WARNING in native method") || output.contains("FATAL ERROR in native method");
  }

  /** What JDK 22 and later print when code without native access loads a library. */
  static boolean hasNativeAccessWarning(String output) {
    return output.contains("WARNING: A restricted method") || output.contains("WARNING: Use --enable-native-access");
  }
}
