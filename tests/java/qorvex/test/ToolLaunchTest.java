package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * How the tool starts its token process, on the JDK that runs the tests: without native-access
 * warnings or failures on JDK 22 and later, with a reason when the library does not load, and
 * without the JVM options that the environment hands to every JVM.
 */
class ToolLaunchTest {
  private static final String SLOT = SoftHsm.slotText();

  @TempDir Path dir;

  private record Launch(String name, List<String> javaArguments) {}

  /** Rows for every JDK, and for those with native-access rules, runs under them as users start it. */
  private static List<Launch> launchesOfList() {
    List<String> plain = List.of("-Xcheck:jni", "-Djava.library.path=" + ToolRun.libraryDir());
    List<String> denied = new ArrayList<>(plain);
    denied.add("--illegal-native-access=deny");
    Path jar = ToolRun.kelvaneJar();
    List<Launch> launches = new ArrayList<>();
    launches.add(new Launch("class path", ToolRun.classPathLaunch(plain, "list")));
    launches.add(new Launch("java -jar", ToolRun.jarLaunch(plain, jar, "list")));
    if (ChildJvm.feature() >= 24) {
      launches.add(new Launch("class path, native access denied", ToolRun.classPathLaunch(denied, "list")));
      launches.add(new Launch("java -jar, native access denied", ToolRun.jarLaunch(denied, jar, "list")));
    }
    return launches;
  }

  @Test
  void listRunsWithoutNativeAccessWarningsHoweverTheJvmIsStarted() {
    List<String> wrong = new ArrayList<>();
    for (Launch launch : launchesOfList()) {
      // A native-access warning in the output fails the run at once.
      ChildJvm.Result run = ChildJvm.launch(List.of(), launch.javaArguments(), Map.of());
      if (run.exitCode != 0 || !run.stderr.isEmpty() || ToolRun.blockOf(run.stdout(), SLOT) == null) {
        wrong.add(launch.name() + " (JDK " + ChildJvm.feature() + "): " + run);
      }
    }
    assertEquals(List.of(), wrong);
  }

  @Test
  void theJarsManifestEnablesNativeAccessForCodeRunFromIt() throws IOException {
    try (var jar = new java.util.jar.JarFile(ToolRun.kelvaneJar().toFile())) {
      var attributes = jar.getManifest().getMainAttributes();
      assertEquals("qorvex.tool.Main", attributes.getValue("Main-Class"));
      assertEquals("ALL-UNNAMED", attributes.getValue("Enable-Native-Access"));
    }
  }

  private record LoadFailure(String name, List<String> options, String classPath, String reason) {}

  /**
   * The token process's first answer when the library does not load: its reason, which the tool
   * puts into its error line. Started by hand here, as the tool starts it.
   */
  @Test
  void theTokenProcessSaysWhyTheLibraryDidNotLoad() throws IOException {
    Path alone = Files.createDirectories(dir.resolve("alone")).resolve("kelvane.jar");
    Files.copy(ToolRun.kelvaneJar(), alone);
    List<String> nowhere = new ArrayList<>(ChildJvm.nativeAccessOptions());
    nowhere.addAll(List.of("-Xcheck:jni", "-Djava.library.path=" + dir.resolve("empty")));
    List<LoadFailure> cases = new ArrayList<>();
    cases.add(new LoadFailure("no library on the path or beside the jar", nowhere, alone.toString(),
        "no loadable libkelvane\\.so for linux-x86_64: 1\\. java\\.library\\.path: no kelvane in java\\.library\\.path.*"));
    if (ChildJvm.feature() >= 24) {
      cases.add(new LoadFailure("native access denied",
          List.of("-Xcheck:jni", "--illegal-native-access=deny", "-Djava.library.path=" + ToolRun.libraryDir()),
          ToolRun.kelvaneJar().toString(),
          Pattern.quote("cannot load libkelvane.so: Illegal native access from an unnamed module (file:") + ".*"
              + Pattern.quote("); start the JVM with --enable-native-access=ALL-UNNAMED")));
    }
    List<String> wrong = new ArrayList<>();
    for (LoadFailure c : cases) {
      List<String> arguments = new ArrayList<>(c.options());
      arguments.addAll(List.of("-cp", c.classPath(), "qorvex.tool.TokenWorker", "feed"));
      ChildJvm.Result run = ChildJvm.launch(List.of(), arguments, Map.of());
      String reason = loadFailure(run.stdoutBytes, "feed");
      if (run.exitCode != 0 || reason == null || !Pattern.matches(c.reason(), reason)) {
        wrong.add(c.name() + ": reason '" + reason + "', expected /" + c.reason() + "/; " + run);
      }
    }
    assertEquals(List.of(), wrong);
  }

  /** The reason in the token process's first answer, or null when it says the library loaded. */
  private static String loadFailure(byte[] stdout, String markerText) throws IOException {
    byte[] marker = ("\0kelvane-token-process " + markerText + "\0").getBytes(StandardCharsets.US_ASCII);
    for (int at = 0; at + marker.length <= stdout.length; at++) {
      if (Arrays.equals(stdout, at, at + marker.length, marker, 0, marker.length)) {
        DataInputStream answer =
            new DataInputStream(new ByteArrayInputStream(stdout, at + marker.length, stdout.length));
        boolean loaded = answer.readBoolean();
        String reason = answer.readUTF();
        return loaded ? null : reason;
      }
    }
    throw new AssertionError("no answer from the token process: " + new String(stdout, StandardCharsets.ISO_8859_1));
  }

  private record Variable(String name, String variable, String value) {}

  /** What the JVMs print about those variables and the agents: notes, never an error. */
  private static final Pattern JVM_NOTE =
      Pattern.compile("(NOTE: )?Picked up \\w+: .*|Listening for transport dt_socket at address: \\d+");

  /**
   * Every JVM takes options from these variables; a debugger or JMX agent on a fixed port that
   * the token process started a second time would find the port taken and end it.
   */
  @Test
  void optionsFromTheEnvironmentReachTheToolButNotItsTokenProcess() throws IOException {
    List<Variable> cases = new ArrayList<>();
    for (String variable : List.of("JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS")) {
      cases.add(new Variable("debugger in " + variable, variable,
          "-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address=127.0.0.1:" + freePort()));
    }
    int jmx = freePort();
    cases.add(new Variable("JMX agent in JAVA_TOOL_OPTIONS", "JAVA_TOOL_OPTIONS",
        "-Dcom.sun.management.jmxremote.port=" + jmx + " -Dcom.sun.management.jmxremote.rmi.port=" + jmx
            + " -Dcom.sun.management.jmxremote.host=127.0.0.1 -Dcom.sun.management.jmxremote.authenticate=false"
            + " '-Dcom.sun.management.jmxremote.ssl=false'"));
    // Without -Xcheck:jni: the debugger agent's own JNI use makes it warn.
    List<String> options = new ArrayList<>(ChildJvm.nativeAccessOptions());
    options.add("-Djava.library.path=" + ToolRun.libraryDir());
    List<String> wrong = new ArrayList<>();
    for (Variable c : cases) {
      ChildJvm.Result run =
          ChildJvm.launch(List.of(), ToolRun.classPathLaunch(options, "list"), Map.of(c.variable(), c.value()));
      String stdout = withoutNotes(run.stdout());
      if (run.exitCode != 0 || !withoutNotes(run.stderr).isEmpty() || ToolRun.blockOf(stdout, SLOT) == null) {
        wrong.add(c.name() + ": " + run);
      }
      assertTrue(run.stderr.contains("Picked up " + c.variable() + ": "),
          () -> c.name() + ": the tool's JVM did not take the variable: " + run);
    }
    assertEquals(List.of(), wrong);
  }

  private static String withoutNotes(String output) {
    StringBuilder kept = new StringBuilder();
    for (String line : output.split("(?<=\n)")) {
      if (!JVM_NOTE.matcher(line.stripTrailing()).matches()) kept.append(line);
    }
    return kept.toString();
  }

  private static int freePort() throws IOException {
    try (ServerSocket socket = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      return socket.getLocalPort();
    }
  }
}
