package qorvex.tool;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Looks for the module where the platform's loader looks for it. initialize gives -1 both when
 * the module is missing and when it is there but fails to load or start; finding the file is what
 * tells the two apart for the person reading the message.
 */
final class ModuleSearch {
  static final String MODULE = "OmbrelPKCS11.dll";

  private ModuleSearch() {}

  /**
   * The failure to report after initialize gave -1.
   *
   * @param hiddenVariable an environment variable the module probe must not see (the PIN's), or null
   */
  static Failure notStarted(String hiddenVariable) {
    Path found = find();
    if (found == null) {
      return new Failure(
          Failure.Kind.MODULE,
          "the module " + MODULE + " was not found on the library path (" + whereLooked()
              + "): install the token's driver, or link " + MODULE + " to the vendor's PKCS #11 module there");
    }
    String cause = ModuleDiagnosis.of(null, hiddenVariable).explain("it");
    if (cause == null) {
      cause = "it could not be loaded or refused to initialise; check the token driver's installation and configuration";
    }
    return new Failure(Failure.Kind.MODULE, "the module " + MODULE + " (" + found + ") did not start: " + cause);
  }

  static Path find() {
    for (Path dir : searchedDirectories()) {
      Path candidate = dir.resolve(MODULE);
      // A dangling link counts as missing, as it does for the loader.
      if (Files.isRegularFile(candidate)) return candidate;
    }
    return null;
  }

  private static boolean windows() {
    return System.getProperty("os.name", "").startsWith("Windows");
  }

  private static String whereLooked() {
    return windows()
        ? "the Java executable's directory, the system directory, the Windows directory and the absolute"
            + " entries of PATH"
        : "LD_LIBRARY_PATH and the system library directories";
  }

  // The loader's order matters little here: the question is only whether the file is anywhere.
  private static List<Path> searchedDirectories() {
    List<String> dirs = new ArrayList<>();
    if (windows()) {
      dirs.add(Path.of(System.getProperty("java.home"), "bin").toString());
      String systemRoot = System.getenv("SystemRoot");
      if (systemRoot != null) {
        dirs.add(systemRoot + File.separator + "System32");
        dirs.add(systemRoot);
      }
      // As the library looks: never the current directory, nor a PATH entry relative to it, so
      // that the probe cannot load a DLL planted where the program was started.
      String path = System.getenv("PATH");
      if (path != null) {
        for (String dir : path.split(File.pathSeparator, -1)) {
          if (absoluteWindowsPath(dir)) dirs.add(dir);
        }
      }
    } else {
      addPathList(dirs, System.getenv("LD_LIBRARY_PATH"));
      dirs.addAll(List.of("/lib", "/usr/lib", "/lib64", "/usr/lib64"));
      String multiarch = multiarchTriplet();
      if (multiarch != null) {
        dirs.add("/lib/" + multiarch);
        dirs.add("/usr/lib/" + multiarch);
      }
    }
    List<Path> paths = new ArrayList<>();
    for (String dir : dirs) {
      try {
        paths.add(Path.of(dir));
      } catch (InvalidPathException e) {
        // Not a directory name the loader could use either.
      }
    }
    return paths;
  }

  /** C:\dir or \\server\share: the only PATH entries the library tries. */
  private static boolean absoluteWindowsPath(String dir) {
    if (dir.length() < 3) return false;
    char first = Character.toUpperCase(dir.charAt(0));
    if (dir.charAt(1) == ':') return first >= 'A' && first <= 'Z' && separator(dir.charAt(2));
    return separator(dir.charAt(0)) && separator(dir.charAt(1)) && !separator(dir.charAt(2));
  }

  private static boolean separator(char c) {
    return c == '\\' || c == '/';
  }

  private static void addPathList(List<String> dirs, String list) {
    if (list == null || list.isEmpty()) return;
    for (String dir : list.split(File.pathSeparator, -1)) dirs.add(dir.isEmpty() ? "." : dir);
  }

  // Debian's loader also searches its multiarch directories by default.
  private static String multiarchTriplet() {
    switch (System.getProperty("os.arch", "")) {
      case "amd64":
      case "x86_64":
        return "x86_64-linux-gnu";
      case "aarch64":
        return "aarch64-linux-gnu";
      default:
        return null;
    }
  }
}
