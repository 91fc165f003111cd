package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The bundled jar under a file name a build tool might give it, on the module path and on the
 * class path of a child JVM (this JVM's java, -Xcheck:jni), with nothing on java.library.path: on
 * the module path it is the module qorvex.kelvane and loads the library extracted from it; where
 * the JVM denies native access (JDK 24 and later, --illegal-native-access=deny) the error names
 * the JVM's refusal and the option that grants it. keytool finds the provider on the module path
 * as the module's service and lists the fixture token's key, or shows that error.
 */
class ModulePathTest {
  private static final String MODULE = "qorvex.kelvane";

  @TempDir Path dir;

  /**
   * Where the jar goes, the native-access grant given, and the option the error must name when
   * the JVM denies native access to the jar's code.
   */
  static Stream<Arguments> placements() {
    return Stream.of(
        Arguments.of("module path, access granted to the module by name", true, "--enable-native-access=" + MODULE, null),
        Arguments.of("module path, access granted to the class path only", true, "--enable-native-access=ALL-UNNAMED",
            "--enable-native-access=" + MODULE),
        Arguments.of("class path, no access granted", false, null, "--enable-native-access=ALL-UNNAMED"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("placements")
  void theJarLoadsItsLibraryOrNamesTheGrantItLacks(String description, boolean modulePath, String grant, String lacking)
      throws Exception {
    int feature = ChildJvm.feature();
    boolean denied = lacking != null && feature >= 24;
    // JDK 22 and 23 load the library with a warning, which the child's checks count as a failure.
    assumeTrue(lacking == null || feature < 22 || feature >= 24, "JDK " + feature + " only warns");
    Path jar = Files.copy(Path.of(Fixture.setting("KELVANE_BUNDLED_JAR")), dir.resolve("kelvane-bundled-1.0.0.jar"));
    Path cacheHome = dir.resolve("cache-home");
    Path probeJar = Path.of(LoadProbe.class.getProtectionDomain().getCodeSource().getLocation().toURI());

    List<String> arguments = new ArrayList<>(List.of("-Xcheck:jni", "-XX:-UsePerfData",
        "-Djava.library.path=" + Files.createDirectories(dir.resolve("empty"))));
    if (feature >= 24) arguments.add("--illegal-native-access=deny");
    if (grant != null && feature >= 22) arguments.add(grant);
    if (modulePath) {
      arguments.addAll(List.of("--module-path", jar.toString(), "--add-modules", MODULE, "-cp", probeJar.toString()));
    } else {
      arguments.addAll(List.of("-cp", jar + ":" + probeJar));
    }
    arguments.add(LoadProbe.class.getName());
    Map<String, String> env = new HashMap<>();
    env.put("XDG_CACHE_HOME", cacheHome.toString());
    env.put("LD_LIBRARY_PATH", null);

    ChildJvm.Result result = ChildJvm.launch(List.of(), arguments, env);

    String out = result.stdout();
    if (denied) {
      assertEquals(3, result.exitCode, result::toString);
      String module = modulePath ? "module " + MODULE : "an unnamed module";
      assertTrue(out.matches("(?s)error cannot load libkelvane\\.so: Illegal native access from \\Q" + module
              + "\\E[^\n]*; start the JVM with \\Q" + lacking + "\\E\n"),
          result::toString);
      assertFalse(Files.exists(cacheHome), "the library was extracted although it could not be loaded");
    } else {
      assertEquals(0, result.exitCode, result::toString);
      assertTrue(out.contains("module " + (modulePath ? MODULE : "null") + "\n"), result::toString);
      assertTrue(out.contains("tokens 0\n"), result::toString);
      assertTrue(out.matches("(?s).*\nmapped \\Q" + cacheHome.resolve("kelvane") + "/libkelvane-\\E[0-9a-f]{64}\\.so\n.*"),
          result::toString);
    }
  }
  /** A grant for the module by name, or for the class path alone, which leaves the module denied. */
  static Stream<Arguments> keytoolGrants() {
    return Stream.of(Arguments.of(MODULE, false), Arguments.of("ALL-UNNAMED", true));
  }

  @ParameterizedTest(name = "keytool with the jar on the module path, native access granted to {0}")
  @MethodSource("keytoolGrants")
  void keytoolFindsTheProviderAsTheModulesService(String grantee, boolean moduleLacksAccess) throws Exception {
    int feature = ChildJvm.feature();
    boolean denied = moduleLacksAccess && feature >= 24;
    assumeTrue(!moduleLacksAccess || feature < 22 || feature >= 24, "JDK " + feature + " only warns");
    Path jar = Files.copy(Path.of(Fixture.setting("KELVANE_BUNDLED_JAR")), dir.resolve("kelvane-bundled-1.0.0.jar"));
    List<String> command = new ArrayList<>(List.of(Tools.jdkTool("keytool")));
    if (feature >= 24) command.add("-J--illegal-native-access=deny");
    if (feature >= 22) command.add("-J--enable-native-access=" + grantee);
    // The library named, so that nothing is extracted into the user's cache directory.
    command.addAll(List.of("-J--module-path=" + jar, "-J--add-modules=" + MODULE,
        "-J-Dkelvane.library.path=" + ToolRun.libraryDir().resolve(System.mapLibraryName("kelvane")),
        "-list", "-keystore", "NONE", "-storetype", "KELVANE", "-addprovider", "Kelvane",
        "-storepass", Fixture.setting("KELVANE_TEST_PIN")));

    Tools.Run list = Tools.run(dir, command);

    if (denied) {
      assertEquals(1, list.exitCode, list::toString);
      assertTrue(list.output.contains("keytool error: java.io.IOException: the native library kelvane could not be"
              + " loaded: cannot load libkelvane.so: Illegal native access from module " + MODULE + " (file:" + jar
              + "); start the JVM with --enable-native-access=" + MODULE + "\n"),
          list::toString);
    } else {
      assertEquals(0, list.exitCode, list::toString);
      assertTrue(Pattern.compile("(?m)^kelvane test key 0, .*, PrivateKeyEntry, $").matcher(list.output).find(),
          list::toString);
    }
  }
}
