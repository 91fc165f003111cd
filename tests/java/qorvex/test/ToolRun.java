package qorvex.test;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import qorvex.tool.Main;

/** The tool in kelvane.jar as the tests run it: each run a JVM of its own, see {@link ChildJvm}. */
final class ToolRun {
  private ToolRun() {}

  /** The tool's main class from the class path, with this JVM's options. */
  static ChildJvm.Result tool(String... args) {
    return ChildJvm.run(Main.class, args);
  }

  /** The same, with changes to the environment (a null value removes the variable). */
  static ChildJvm.Result tool(Map<String, String> env, String... args) {
    return ChildJvm.run(Main.class, env, args);
  }

  /** java OPTIONS -cp CLASSPATH qorvex.tool.Main ARGS, with only the options given. */
  static List<String> classPathLaunch(List<String> options, String... args) {
    List<String> command = new ArrayList<>(options);
    command.add("-cp");
    command.add(System.getProperty("java.class.path"));
    command.add(Main.class.getName());
    command.addAll(Arrays.asList(args));
    return command;
  }

  /** java OPTIONS -jar JAR ARGS, with only the options given. */
  static List<String> jarLaunch(List<String> options, Path jar, String... args) {
    List<String> command = new ArrayList<>(options);
    command.add("-jar");
    command.add(jar.toString());
    command.addAll(Arrays.asList(args));
    return command;
  }

  static Path kelvaneJar() {
    for (String entry : System.getProperty("java.class.path").split(File.pathSeparator)) {
      if (Path.of(entry).getFileName().toString().equals("kelvane.jar")) return Path.of(entry);
    }
    throw new AssertionError("kelvane.jar is not on the class path");
  }

  /** The directory of libkelvane.so: the first entry of java.library.path. */
  static Path libraryDir() {
    Path dir = Path.of(System.getProperty("java.library.path").split(File.pathSeparator)[0]);
    Path library = dir.resolve(System.mapLibraryName("kelvane"));
    if (!Files.isRegularFile(library)) throw new AssertionError(library + " is not there");
    return dir;
  }

  /** The lines of one slot's block in list's output, or null. */
  static String blockOf(String listing, String slotId) {
    for (String block : listing.split("\n\n")) {
      String withEnd = block.endsWith("\n") ? block : block + "\n";
      if (withEnd.startsWith("slot " + slotId + "\n")) return withEnd;
    }
    return null;
  }
}
