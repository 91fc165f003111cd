package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystem;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Where Token finds the native library, each case in child JVMs of their own (OpenJDK 17 under
 * -Xcheck:jni) with a class path, library path and cache directory made for it: the property, the
 * library path, beside the jar, extracted from the jar, and the checks on the cache directory.
 */
class NativeLoadingTest {
  private static final String LIBRARY = System.mapLibraryName("kelvane");
  private static final String PLATFORM = "linux-x86_64";
  private static final long TIMEOUT_SECONDS = 120;
  private static final int NOBODY = 65534;

  @TempDir Path dir;
  private Path cacheHome;
  private Path cache;
  private Path emptyLibraryPath;

  @BeforeEach
  void layout() throws IOException {
    assumeTrue(
        System.getProperty("os.name").equals("Linux") && System.getProperty("os.arch").equals("amd64"),
        "these cases are written for Linux x86-64");
    cacheHome = dir.resolve("cache-home");
    cache = cacheHome.resolve("kelvane");
    emptyLibraryPath = Files.createDirectories(dir.resolve("empty"));
  }

  /** Lets the temporary directory be removed after a case that took the write permission away. */
  @AfterEach
  void restorePermissions() throws IOException {
    if (cacheHome == null) return;
    for (Path path : List.of(cacheHome, cache)) {
      if (Files.isDirectory(path, LinkOption.NOFOLLOW_LINKS)) {
        Files.setPosixFilePermissions(path, PosixFilePermissions.fromString("rwx------"));
      }
    }
  }

  // ---- the places, in order ----

  /** A place to load from and the places in front of it or after it that must not be used. */
  static Stream<Arguments> places() {
    return Stream.of(
        Arguments.of("the property names a file, which wins over a broken library everywhere else", "property"),
        Arguments.of("java.library.path wins over a broken library beside the jar", "library-path"),
        Arguments.of("beside the jar, with nothing on java.library.path", "beside"),
        Arguments.of("extracted from the jar, with nothing outside it", "extracted"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("places")
  void loadsFromTheFirstPlaceThatHoldsTheLibrary(String description, String place) throws Exception {
    Path jarDir = Files.createDirectories(dir.resolve("app"));
    Path jar = Files.copy(bundledJar(), jarDir.resolve("kelvane.jar"));
    Path broken = Files.createDirectories(dir.resolve("broken"));
    Files.write(broken.resolve(LIBRARY), "not a library".getBytes(StandardCharsets.US_ASCII));
    Path libraryPath = emptyLibraryPath;
    List<String> options = new ArrayList<>();
    Path built = ToolRun.libraryDir().resolve(LIBRARY);
    Path expected;
    switch (place) {
      case "property":
        expected = Files.copy(built, Files.createDirectories(dir.resolve("chosen")).resolve("custom-kelvane.so"));
        options.add("-Dkelvane.library.path=" + expected);
        libraryPath = broken;
        Files.copy(broken.resolve(LIBRARY), jarDir.resolve(LIBRARY));
        break;
      case "library-path":
        libraryPath = Files.createDirectories(dir.resolve("libs"));
        expected = Files.copy(built, libraryPath.resolve(LIBRARY));
        Files.copy(broken.resolve(LIBRARY), jarDir.resolve(LIBRARY));
        break;
      case "beside":
        expected = Files.copy(built, jarDir.resolve(LIBRARY));
        break;
      case "extracted":
        expected = cache.resolve(cachedName());
        break;
      default:
        throw new IllegalArgumentException(place);
    }

    Probe probe = probe(jar, libraryPath, options);

    probe.assertLoaded(expected);
    if (place.equals("extracted")) {
      assertArrayEquals(Files.readAllBytes(built), Files.readAllBytes(expected));
      assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(cache)));
      assertEquals(List.of(expected.getFileName().toString()), listing(cache));
    } else {
      assertFalse(Files.exists(cacheHome), () -> "the cache was made although the library was found: " + probe);
    }
  }

  @Test
  void thePropertyIsTheOnlyPlaceTriedWhenItIsSet() throws Exception {
    Path libraryPath = Files.createDirectories(dir.resolve("libs"));
    Files.copy(ToolRun.libraryDir().resolve(LIBRARY), libraryPath.resolve(LIBRARY));
    Path missing = dir.resolve("nowhere").resolve(LIBRARY);
    Path notALibrary = Files.write(dir.resolve("text.so"), "text".getBytes(StandardCharsets.US_ASCII));

    Probe absent = probe(aloneJar(), libraryPath, List.of("-Dkelvane.library.path=" + missing));
    Probe broken = probe(aloneJar(), libraryPath, List.of("-Dkelvane.library.path=" + notALibrary));

    absent.assertError(
        Pattern.quote("cannot load the native library named by -Dkelvane.library.path=" + missing + ": no such file "
            + missing + " (the property names the file to load; with it set, no other place is tried)"));
    broken.assertError(
        Pattern.quote("cannot load the native library named by -Dkelvane.library.path=" + notALibrary + ": ")
            + ".*" + Pattern.quote(notALibrary.toString()) + ".*with it set, no other place is tried\\)");
    assertFalse(Files.exists(cacheHome));
  }

  // ---- the cache ----

  @Test
  void anExtractedLibraryIsReusedAsItIs() throws Exception {
    probe(aloneJar(), emptyLibraryPath, List.of()).assertLoaded(cache.resolve(cachedName()));
    Path cached = cache.resolve(cachedName());
    BasicFileAttributes before = Files.readAttributes(cached, BasicFileAttributes.class);

    probe(aloneJar(), emptyLibraryPath, List.of()).assertLoaded(cached);

    BasicFileAttributes after = Files.readAttributes(cached, BasicFileAttributes.class);
    assertEquals(before.fileKey(), after.fileKey(), "the file was written again");
    assertEquals(before.lastModifiedTime(), after.lastModifiedTime(), "the file was written again");
  }

  /** What a cached file may have become before the next JVM starts. */
  static Stream<Arguments> tamperings() {
    return Stream.of(
        Arguments.of("one byte changed", "flip"),
        Arguments.of("cut short", "truncate"),
        Arguments.of("emptied", "empty"),
        Arguments.of("a symbolic link to another library", "symlink"));
  }

  @ParameterizedTest(name = "a cached library {0} is replaced before it is loaded")
  @MethodSource("tamperings")
  void aTamperedCachedLibraryIsReplaced(String description, String tampering) throws Exception {
    Path cached = cache.resolve(cachedName());
    probe(aloneJar(), emptyLibraryPath, List.of()).assertLoaded(cached);
    byte[] good = Files.readAllBytes(cached);
    switch (tampering) {
      case "flip":
        byte[] changed = good.clone();
        changed[changed.length / 2] ^= 0x5a;
        Files.write(cached, changed);
        break;
      case "truncate":
        Files.write(cached, Arrays.copyOf(good, good.length / 3));
        break;
      case "empty":
        Files.write(cached, new byte[0]);
        break;
      case "symlink":
        Path other = Files.write(dir.resolve("other.so"), "another library".getBytes(StandardCharsets.US_ASCII));
        Files.delete(cached);
        Files.createSymbolicLink(cached, other);
        break;
      default:
        throw new IllegalArgumentException(tampering);
    }

    probe(aloneJar(), emptyLibraryPath, List.of()).assertLoaded(cached);

    assertTrue(Files.isRegularFile(cached, LinkOption.NOFOLLOW_LINKS), cached + " is no longer a plain file");
    assertArrayEquals(good, Files.readAllBytes(cached), "the cached library was not put back");
    assertEquals(List.of(cachedName()), listing(cache));
  }

  @Test
  void jvmsExtractingAtOnceAllLoadTheSameFile() throws Exception {
    int count = 6;
    List<Process> processes = new ArrayList<>();
    Path cached = cache.resolve(cachedName());
    try {
      for (int i = 0; i < count; i++) processes.add(start(aloneJar(), emptyLibraryPath, List.of(), false));
      for (Process process : processes) new Probe(process).assertLoaded(cached);
    } finally {
      // A probe that failed leaves the JVMs after it running.
      for (Process process : processes) process.destroyForcibly();
    }
    assertArrayEquals(Files.readAllBytes(ToolRun.libraryDir().resolve(LIBRARY)), Files.readAllBytes(cached));
    assertEquals(List.of(cachedName()), listing(cache), "temporary files were left behind");
  }

  /** A library of this platform that another version would have cached: the built one, changed. */
  private static byte[] olderLibrary(int version) throws IOException {
    byte[] library = Files.readAllBytes(ToolRun.libraryDir().resolve(LIBRARY));
    byte[] older = Arrays.copyOf(library, library.length + 1);
    older[library.length] = (byte) version;
    return older;
  }

  private static String hashName(byte[] content) throws Exception {
    return "libkelvane-" + HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(content)) + ".so";
  }

  /**
   * A new extraction removes what older versions cached, this platform's libraries of this user's,
   * and nothing else: not links, directories, other names, other platforms' builds, other users'
   * files.
   */
  @Test
  void aNewExtractionRemovesTheLibrariesOlderVersionsCachedAndNothingElse() throws Exception {
    Files.createDirectories(cache);
    Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("rwx------"));
    for (int version = 1; version <= 2; version++) {
      byte[] older = olderLibrary(version);
      Files.write(cache.resolve(hashName(older)), older);
    }
    List<String> removed = listing(cache);
    byte[] otherMachine = olderLibrary(3);
    otherMachine[18] = (byte) 183; // e_machine: AArch64, not x86-64
    Files.write(cache.resolve(hashName(otherMachine)), otherMachine);
    byte[] outside = olderLibrary(4);
    Path linkedTo = Files.write(dir.resolve("outside.so"), outside);
    Files.createSymbolicLink(cache.resolve(hashName(outside)), linkedTo);
    Files.createDirectory(cache.resolve(hashName(olderLibrary(5))));
    String hex = hashName(olderLibrary(6)).substring("libkelvane-".length(), "libkelvane-".length() + 64);
    for (String other : List.of("libkelvane-" + hex.substring(1) + ".so", "libkelvane-" + hex.toUpperCase() + ".so",
        "libkelvane-" + hex + ".so.123.tmp", "libkelvane.so", "kelvane-" + hex + ".dll", "notes.txt")) {
      Files.write(cache.resolve(other), olderLibrary(6));
    }
    if (uidOfThisProcess() == 0) {
      byte[] foreign = olderLibrary(7);
      chown(Files.write(cache.resolve(hashName(foreign)), foreign), NOBODY);
    }
    List<String> expected = listing(cache);
    expected.removeAll(removed);
    expected.add(cachedName());
    expected.sort(null);

    probe(aloneJar(), emptyLibraryPath, List.of()).assertLoaded(cache.resolve(cachedName()));

    assertEquals(expected, listing(cache));
    assertArrayEquals(outside, Files.readAllBytes(linkedTo), "the link's target changed");
  }

  /**
   * An older library that cannot be removed (on Windows, one a running JVM has loaded; here, one
   * a mount lies over, in a mount namespace of the JVM's own) stays, and the load goes on.
   */
  @Test
  void anOlderLibraryThatCannotBeRemovedIsLeftWithoutAnError() throws Exception {
    assumeTrue(uidOfThisProcess() == 0 && Files.isExecutable(Path.of("/usr/bin/unshare")),
        "a mount namespace needs root and unshare (util-linux)");
    Files.createDirectories(cache);
    Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("rwx------"));
    byte[] older = olderLibrary(1);
    Path busy = Files.write(cache.resolve(hashName(older)), older);
    Path over = Files.write(dir.resolve("mounted-over"), older);
    List<String> namespace = List.of("/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
        "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh", over.toString(), busy.toString());

    new Probe(start(aloneJar(), emptyLibraryPath, List.of(), false, namespace)).assertLoaded(cache.resolve(cachedName()));

    List<String> expected = new ArrayList<>(List.of(busy.getFileName().toString(), cachedName()));
    expected.sort(null);
    assertEquals(expected, listing(cache));
  }

  /** A cache directory that must not be used, and what the error then says about it. */
  static Stream<Arguments> refusedCaches() {
    return Stream.of(
        Arguments.of("writable by everyone", "world-writable", "may be written by other users \\(rwxrwxrwx\\)"),
        Arguments.of("writable by its group", "group-writable", "may be written by other users \\(rwxrwx---\\)"),
        Arguments.of("a symbolic link", "symlink", "is a symbolic link, not a directory"),
        Arguments.of("a plain file", "file", "is not a directory"),
        Arguments.of("another user's", "foreign", "belongs to nobody, not to \\S+ who runs this JVM"),
        Arguments.of("unwritable, where it is to be made", "unwritable-parent", "permission denied: \\S*/kelvane"),
        Arguments.of("unwritable", "unwritable", "permission denied: \\S*/kelvane/\\.owner-\\S*\\.probe"));
  }

  @ParameterizedTest(name = "a cache directory {0} is refused")
  @MethodSource("refusedCaches")
  void anUnsafeOrUnwritableCacheDirectoryIsRefused(String description, String kind, String why) throws Exception {
    boolean root = uidOfThisProcess() == 0;
    boolean asNobody = false;
    Files.createDirectories(cacheHome);
    switch (kind) {
      case "world-writable":
        Files.createDirectory(cache);
        Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("rwxrwxrwx"));
        break;
      case "group-writable":
        Files.createDirectory(cache);
        Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("rwxrwx---"));
        break;
      case "symlink":
        Path elsewhere = Files.createDirectory(dir.resolve("elsewhere"));
        Files.setPosixFilePermissions(elsewhere, PosixFilePermissions.fromString("rwx------"));
        Files.createSymbolicLink(cache, elsewhere);
        break;
      case "file":
        Files.write(cache, new byte[0]);
        break;
      case "foreign":
        assumeTrue(root, "another user's directory can only be made by root");
        Files.createDirectory(cache);
        Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("rwx------"));
        chown(cache, NOBODY);
        break;
      case "unwritable-parent":
        Files.setPosixFilePermissions(cacheHome, PosixFilePermissions.fromString("r-x------"));
        asNobody = root;
        break;
      case "unwritable":
        Files.createDirectory(cache);
        Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("r-x------"));
        asNobody = root;
        break;
      default:
        throw new IllegalArgumentException(kind);
    }
    Path jar = aloneJar();
    if (asNobody) {
      // Root writes everywhere: the JVM runs as nobody, for whom the cache is its own.
      assumeTrue(Files.isExecutable(Path.of("/usr/bin/setpriv")), "setpriv (util-linux) is missing");
      jar = Files.copy(bundledJar(), Files.createDirectories(dir.resolve("shared")).resolve("kelvane.jar"));
      for (Path path = jar; !path.equals(dir.getParent()); path = path.getParent()) {
        Files.setPosixFilePermissions(path, PosixFilePermissions.fromString(Files.isDirectory(path) ? "rwxr-xr-x" : "rw-r--r--"));
      }
      chown(cacheHome, NOBODY);
      if (Files.exists(cache)) chown(cache, NOBODY);
    }
    List<String> before = listingOrEmpty(Files.isDirectory(cache, LinkOption.NOFOLLOW_LINKS) ? cache : null);

    Probe probe = new Probe(start(jar, emptyLibraryPath, List.of(), asNobody));

    probe.assertError(
        placesTried(Pattern.quote(jar.getParent().resolve(LIBRARY).toString()))
            + "cannot extract natives/" + PLATFORM + "/" + Pattern.quote(LIBRARY) + " into "
            + Pattern.quote(cache.toString()) + ": [^;]*" + why + "[^;]*" + waysToSupply());
    assertEquals(before, listingOrEmpty(Files.isDirectory(cache, LinkOption.NOFOLLOW_LINKS) ? cache : null),
        "something was written into the refused cache directory");
    if (kind.equals("symlink")) assertEquals(List.of(), listing(dir.resolve("elsewhere")), "the link was followed");
  }

  // ---- nothing to load ----

  /** A jar that holds no library for this platform. */
  static Stream<Arguments> unsupplied() {
    return Stream.of(
        Arguments.of("a jar with only the Windows library", "windows-only", PLATFORM),
        Arguments.of("a jar with no library at all", "plain", PLATFORM),
        Arguments.of("a platform the jar has no library for", "other-platform", "linux-aarch64"));
  }

  @ParameterizedTest(name = "{0}: the error names the platform and every place tried")
  @MethodSource("unsupplied")
  void withoutALibraryForThePlatformTheErrorSaysWhereItLookedAndHowToSupplyOne(
      String description, String kind, String platform) throws Exception {
    Path jarDir = Files.createDirectories(dir.resolve("app"));
    Path jar = jarDir.resolve("kelvane.jar");
    List<String> options = new ArrayList<>();
    switch (kind) {
      case "windows-only":
        Files.copy(ToolRun.kelvaneJar(), jar);
        try (FileSystem zip = FileSystems.newFileSystem(URI.create("jar:" + jar.toUri()), Map.of())) {
          Path entry = zip.getPath("natives", "windows-x86_64", "kelvane.dll");
          Files.createDirectories(entry.getParent());
          Files.write(entry, "MZ".getBytes(StandardCharsets.US_ASCII));
        }
        break;
      case "plain":
        Files.copy(ToolRun.kelvaneJar(), jar);
        break;
      case "other-platform":
        Files.copy(bundledJar(), jar);
        options.add("-Dos.arch=aarch64");
        break;
      default:
        throw new IllegalArgumentException(kind);
    }

    Probe probe = probe(jar, emptyLibraryPath, options);

    probe.assertError(
        "no loadable " + Pattern.quote(LIBRARY) + " for " + platform + ": 1\\. java\\.library\\.path: no kelvane in"
            + " java\\.library\\.path: " + Pattern.quote(emptyLibraryPath.toString()) + "; 2\\. beside the jar: no file "
            + Pattern.quote(jarDir.resolve(LIBRARY).toString()) + "; 3\\. inside the jar: no natives/" + platform + "/"
            + Pattern.quote(LIBRARY) + ": none is bundled for " + platform + waysToSupply());
    assertFalse(Files.exists(cacheHome));
  }

  @Test
  void aBundledLibraryThatDoesNotLoadIsReportedWithTheFileItWasExtractedTo() throws Exception {
    Path jarDir = Files.createDirectories(dir.resolve("app"));
    Path jar = Files.copy(ToolRun.kelvaneJar(), jarDir.resolve("kelvane.jar"));
    byte[] notALibrary = "not a library".getBytes(StandardCharsets.US_ASCII);
    try (FileSystem zip = FileSystems.newFileSystem(URI.create("jar:" + jar.toUri()), Map.of())) {
      Path entry = zip.getPath("natives", PLATFORM, LIBRARY);
      Files.createDirectories(entry.getParent());
      Files.write(entry, notALibrary);
    }
    Path extracted = cache.resolve(
        "libkelvane-" + HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(notALibrary)) + ".so");

    Probe probe = probe(jar, emptyLibraryPath, List.of());

    probe.assertError(
        placesTried(Pattern.quote(jarDir.resolve(LIBRARY).toString())) + "natives/" + PLATFORM + "/" + Pattern.quote(LIBRARY)
            + " extracted to " + Pattern.quote(extracted.toString()) + " did not load: [^;]+" + waysToSupply());
    assertArrayEquals(notALibrary, Files.readAllBytes(extracted));
  }

  // ---- the tool ----

  /** How the property reaches the tool's JVM: its token process must load that file too. */
  static Stream<Arguments> toolProperty() {
    return Stream.of(Arguments.of("on the command line", false), Arguments.of("in JAVA_TOOL_OPTIONS", true));
  }

  @ParameterizedTest(name = "the token process of the tool loads the library the property names {0}")
  @MethodSource("toolProperty")
  void theToolsTokenProcessLoadsTheLibraryThePropertyNames(String description, boolean optionVariable)
      throws Exception {
    Path jar = Files.copy(ToolRun.kelvaneJar(), Files.createDirectories(dir.resolve("tool")).resolve("kelvane.jar"));
    String property = "-Dkelvane.library.path=" + ToolRun.libraryDir().resolve(LIBRARY);
    List<String> command = new ArrayList<>(List.of(ChildJvm.java(), "-Xcheck:jni", "-Djava.library.path=" + emptyLibraryPath));
    if (!optionVariable) command.add(property);
    command.addAll(List.of("-jar", jar.toString(), "info"));
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
    builder.redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")));
    builder.environment().remove("LD_LIBRARY_PATH");
    builder.environment().put("XDG_CACHE_HOME", cacheHome.toString());
    if (optionVariable) builder.environment().put("JAVA_TOOL_OPTIONS", property);
    Process process = builder.start();
    String output = outputOf(process, "the tool's JVM");
    assertFalse(ChildJvm.hasJniWarning(output), output);
    assertFalse(ChildJvm.hasNativeAccessWarning(output), output);

    // 4: the library loaded and found no module; 3 would be the library not loaded.
    assertEquals(4, process.exitValue(), output);
    assertTrue(output.contains("kelvane: the module OmbrelPKCS11.dll was not found"), output);
  }

  // ---- helpers ----

  /** The start of the error up to the third place's reason, with the first two failing plainly. */
  private String placesTried(String besideJar) {
    return "no loadable " + Pattern.quote(LIBRARY) + " for " + PLATFORM + ": 1\\. java\\.library\\.path: no kelvane in"
        + " java\\.library\\.path: " + Pattern.quote(emptyLibraryPath.toString()) + "; 2\\. beside the jar: no file "
        + besideJar + "; 3\\. inside the jar: ";
  }

  private static String waysToSupply() {
    return Pattern.quote(". Supply one with -Dkelvane.library.path=FILE, in a directory on java.library.path,"
        + " or beside kelvane.jar");
  }

  private static Path bundledJar() {
    return Path.of(Fixture.setting("KELVANE_BUNDLED_JAR"));
  }

  /** A copy of the bundled jar in a directory of its own, with no library beside it. */
  private Path aloneJar() throws IOException {
    Path jar = dir.resolve("alone").resolve("kelvane.jar");
    if (!Files.exists(jar)) Files.copy(bundledJar(), Files.createDirectories(jar.getParent()).resolve(jar.getFileName()));
    return jar;
  }

  private static Path testJar() throws Exception {
    return Path.of(LoadProbe.class.getProtectionDomain().getCodeSource().getLocation().toURI());
  }

  /** The name the library extracted from the bundled jar must have: its SHA-256 inside. */
  private static String cachedName() throws Exception {
    byte[] bundled;
    try (FileSystem zip = FileSystems.newFileSystem(bundledJar(), Map.of())) {
      bundled = Files.readAllBytes(zip.getPath("natives", PLATFORM, LIBRARY));
    }
    assertArrayEquals(Files.readAllBytes(ToolRun.libraryDir().resolve(LIBRARY)), bundled,
        "the bundled library is not the one built");
    String hash = HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bundled));
    return "libkelvane-" + hash + ".so";
  }

  private static List<String> listing(Path directory) throws IOException {
    try (Stream<Path> files = Files.list(directory)) {
      return files.map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList());
    }
  }

  private static List<String> listingOrEmpty(Path directory) throws IOException {
    return directory == null ? List.of() : listing(directory);
  }

  /** The owner of /proc/self, the directory the link leads to: this process's effective user. */
  private static int uidOfThisProcess() throws IOException {
    return (Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid");
  }

  private static void chown(Path path, int uid) throws IOException {
    Files.setAttribute(path, "unix:uid", uid, LinkOption.NOFOLLOW_LINKS);
    Files.setAttribute(path, "unix:gid", uid, LinkOption.NOFOLLOW_LINKS);
  }

  private Probe probe(Path jar, Path libraryPath, List<String> options) throws Exception {
    return new Probe(start(jar, libraryPath, options, false));
  }

  private Process start(Path jar, Path libraryPath, List<String> options, boolean asNobody) throws Exception {
    return start(jar, libraryPath, options, asNobody, List.of());
  }

  /**
   * LoadProbe in a JVM with the given kelvane jar first on its class path and the test cache.
   *
   * @param prefix words before the command (a namespace of its own), or empty
   */
  private Process start(Path jar, Path libraryPath, List<String> options, boolean asNobody, List<String> prefix)
      throws Exception {
    List<String> command = new ArrayList<>(prefix);
    if (asNobody) {
      command.addAll(List.of("/usr/bin/setpriv", "--reuid=" + NOBODY, "--regid=" + NOBODY, "--clear-groups"));
    }
    command.addAll(List.of(ChildJvm.java(), "-Xcheck:jni", "-XX:-UsePerfData", "-Djava.library.path=" + libraryPath));
    command.addAll(ChildJvm.nativeAccessOptions());
    command.addAll(options);
    Path probeJar = testJar();
    if (asNobody) {
      probeJar = dir.resolve("shared").resolve("kelvane-tests.jar");
      if (!Files.exists(probeJar)) {
        Files.copy(testJar(), probeJar);
        Files.setPosixFilePermissions(probeJar, PosixFilePermissions.fromString("rw-r--r--"));
      }
    }
    command.addAll(List.of("-cp", jar + File.pathSeparator + probeJar, LoadProbe.class.getName()));
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
    builder.redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null")));
    Map<String, String> environment = builder.environment();
    environment.put("XDG_CACHE_HOME", cacheHome.toString());
    environment.remove("LD_LIBRARY_PATH");
    return builder.start();
  }

  /**
   * The output of a child started with its standard error joined to its output, once it has
   * ended. A thread reads it, so that a child that hangs without writing is ended at the timeout
   * instead of blocking the read.
   */
  private static String outputOf(Process process, String what) throws InterruptedException {
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    Thread reader = new Thread(() -> {
      try (InputStream in = process.getInputStream()) {
        in.transferTo(bytes);
      } catch (IOException e) {
        // The pipe breaks when a hung child is ended; what it wrote before is kept.
      }
    }, "output of " + what);
    reader.setDaemon(true);
    reader.start();
    boolean ended = process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS);
    if (!ended) process.destroyForcibly().waitFor();
    reader.join(TimeUnit.SECONDS.toMillis(TIMEOUT_SECONDS));
    String output = new String(bytes.toByteArray(), StandardCharsets.UTF_8);
    if (!ended) throw new AssertionError(what + " did not end within " + TIMEOUT_SECONDS + " s:\n" + output);
    return output;
  }

  /** A finished LoadProbe: its exit code and its output lines by their first word. */
  private static final class Probe {
    final int exitCode;
    final String output;
    final Map<String, List<String>> lines = new LinkedHashMap<>();

    Probe(Process process) throws Exception {
      output = outputOf(process, "the probe JVM");
      exitCode = process.exitValue();
      assertFalse(ChildJvm.hasJniWarning(output), output);
      assertFalse(ChildJvm.hasNativeAccessWarning(output), output);
      for (String line : output.split("\n")) {
        int space = line.indexOf(' ');
        if (space > 0) lines.computeIfAbsent(line.substring(0, space), k -> new ArrayList<>()).add(line.substring(space + 1));
      }
    }

    void assertLoaded(Path library) {
      assertEquals(0, exitCode, output);
      assertEquals(List.of("0"), lines.get("tokens"), output);
      assertEquals(List.of(library.toString()), lines.get("mapped"), output);
    }

    void assertError(String messagePattern) {
      assertEquals(3, exitCode, output);
      List<String> errors = lines.get("error");
      assertNotNull(errors, output);
      assertEquals(1, errors.size(), output);
      assertTrue(Pattern.matches(messagePattern, errors.get(0)),
          () -> "the error\n  " + errors.get(0) + "\ndoes not match\n  " + messagePattern);
    }

    @Override
    public String toString() {
      return "exit code " + exitCode + "\n" + output;
    }
  }
}
