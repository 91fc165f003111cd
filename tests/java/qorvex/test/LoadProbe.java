package qorvex.test;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.TreeSet;
import qorvex.Token;

/**
 * A child JVM's main class for the loading tests: initialises {@link Token}, makes one call into
 * the library (no module is bound, so it only proves the natives are linked), and prints which
 * kelvane file the process has mapped. When the class cannot be initialised it prints the error and
 * exits with 3.
 *
 * <p>Output lines: "mapped PATH" per kelvane library file in /proc/self/maps (" (deleted)" after a
 * file that was replaced since it was loaded), "module NAME" (the module that holds Token, "null"
 * on the class path), "tokens N", or "error MESSAGE".
 */
public final class LoadProbe {
  private LoadProbe() {}

  public static void main(String[] args) throws IOException {
    try {
      Class.forName(Token.class.getName());
    } catch (LinkageError | ClassNotFoundException e) {
      Throwable error = e instanceof ExceptionInInitializerError && e.getCause() != null ? e.getCause() : e;
      System.out.println("error " + error.getMessage());
      System.exit(3);
    }
    System.out.println("module " + Token.class.getModule().getName());
    System.out.println("tokens " + Token.getTokens().length);
    TreeSet<String> mapped = new TreeSet<>();
    for (String line : Files.readAllLines(Path.of("/proc/self/maps"))) {
      int slash = line.indexOf('/');
      String name = slash < 0 ? "" : Path.of(line.substring(slash)).getFileName().toString();
      if (name.contains("kelvane") && (name.endsWith(".so") || name.endsWith(".so (deleted)"))) {
        mapped.add(line.substring(slash));
      }
    }
    for (String file : mapped) System.out.println("mapped " + file);
  }
}
