package qorvex;

import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.net.URL;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.channels.FileChannel;
import java.nio.file.AccessDeniedException;
import java.nio.file.DirectoryIteratorException;
import java.nio.file.DirectoryStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystemException;
import java.nio.file.FileSystemNotFoundException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.CodeSource;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import java.util.Set;
import java.util.regex.Pattern;

/**
 * Finds and loads the native library kelvane for {@link Token}. Places, in this order:
 *
 * <ol>
 *   <li>the file named by the system property {@code kelvane.library.path}; when it is set, no
 *       other place is tried;
 *   <li>{@code java.library.path}, by {@code System.loadLibrary("kelvane")};
 *   <li>the library's file ({@code kelvane.dll}, {@code libkelvane.so}) in the directory of the jar
 *       that holds {@code Token};
 *   <li>the library inside that jar, under {@code natives/PLATFORM/}, copied into a cache directory
 *       of the user's own and loaded from there.
 * </ol>
 *
 * When no place works, the {@link UnsatisfiedLinkError} names each place tried and why it failed,
 * and carries those failures as suppressed exceptions. When the JVM denies native access to the
 * module that holds this class, the error carries the JVM's refusal as its cause and names the
 * {@code --enable-native-access} option that lifts it.
 */
final class NativeLibrary {
  static final String NAME = "kelvane";
  static final String PATH_PROPERTY = "kelvane.library.path";

  private static final Set<PosixFilePermission> OWNER_ONLY = PosixFilePermissions.fromString("rwx------");

  private NativeLibrary() {}

  static void load() {
    try {
      loadFromFirstPlace();
    } catch (IllegalCallerException e) {
      // JDK 24 and later refuse every place alike when the JVM denies this module native access.
      Module module = NativeLibrary.class.getModule();
      UnsatisfiedLinkError error =
          new UnsatisfiedLinkError(
              "cannot load " + System.mapLibraryName(NAME) + ": " + e.getMessage()
                  + "; start the JVM with --enable-native-access="
                  + (module.isNamed() ? module.getName() : "ALL-UNNAMED"));
      error.initCause(e);
      throw error;
    }
  }

  private static void loadFromFirstPlace() {
    String explicit = System.getProperty(PATH_PROPERTY);
    if (explicit != null && !explicit.isEmpty()) {
      loadExplicit(explicit);
      return;
    }
    Attempts attempts = new Attempts();
    try {
      System.loadLibrary(NAME);
      return;
    } catch (UnsatisfiedLinkError e) {
      attempts.failed("java.library.path", e.getMessage(), e);
    }
    if (loadBesideJar(attempts)) return;
    if (loadFromJar(attempts)) return;
    throw attempts.error();
  }

  private static void loadExplicit(String file) {
    Path path;
    try {
      path = Path.of(file).toAbsolutePath();
    } catch (InvalidPathException e) {
      throw new UnsatisfiedLinkError("-D" + PATH_PROPERTY + "=" + file + " is not a file name: " + e.getMessage());
    }
    try {
      System.load(path.toString());
    } catch (UnsatisfiedLinkError e) {
      UnsatisfiedLinkError error =
          new UnsatisfiedLinkError(
              "cannot load the native library named by -D" + PATH_PROPERTY + "=" + file + ": "
                  + (Files.isRegularFile(path) ? e.getMessage() : "no such file " + path)
                  + " (the property names the file to load; with it set, no other place is tried)");
      error.addSuppressed(e);
      throw error;
    }
  }

  private static boolean loadBesideJar(Attempts attempts) {
    Path jar = jarOfToken();
    if (jar == null) {
      attempts.failed("beside the jar", "Token was not loaded from a jar file", null);
      return false;
    }
    Path library = jar.toAbsolutePath().getParent().resolve(System.mapLibraryName(NAME));
    if (!Files.isRegularFile(library)) {
      attempts.failed("beside the jar", "no file " + library, null);
      return false;
    }
    try {
      System.load(library.toString());
      return true;
    } catch (UnsatisfiedLinkError e) {
      attempts.failed("beside the jar", e.getMessage(), e);
      return false;
    }
  }

  private static boolean loadFromJar(Attempts attempts) {
    String entry = "natives/" + platform() + "/" + System.mapLibraryName(NAME);
    URL resource = Token.class.getResource("/" + entry);
    if (resource == null) {
      attempts.failed("inside the jar", "no " + entry + ": none is bundled for " + platform(), null);
      return false;
    }
    Path cache = null;
    Path library;
    try {
      byte[] content;
      try (InputStream in = resource.openStream()) {
        content = in.readAllBytes();
      }
      cache = cacheDirectory();
      library = extract(content, cache);
    } catch (IOException | SecurityException e) {
      String where = cache == null ? entry : entry + " into " + cache;
      attempts.failed("inside the jar", "cannot extract " + where + ": " + describe(e), e);
      return false;
    }
    try {
      System.load(library.toString());
      return true;
    } catch (UnsatisfiedLinkError e) {
      attempts.failed("inside the jar", entry + " extracted to " + library + " did not load: " + e.getMessage(), e);
      return false;
    }
  }

  /**
   * The platform folder of the bundled libraries, such as {@code linux-x86_64} or {@code
   * windows-x86_64}.
   */
  static String platform() {
    String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
    if (os.startsWith("windows")) {
      os = "windows";
    } else if (os.startsWith("mac") || os.startsWith("darwin")) {
      os = "macos";
    } else {
      os = os.replaceAll("[^a-z0-9]", "");
    }
    String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
    switch (arch) {
      case "amd64":
      case "x86_64":
        arch = "x86_64";
        break;
      case "arm64":
      case "aarch64":
        arch = "aarch64";
        break;
      case "x86":
      case "i386":
      case "i686":
        arch = "x86";
        break;
      default:
        break;
    }
    return os + "-" + arch;
  }

  /**
   * The user's own cache directory for extracted libraries: {@code %LOCALAPPDATA%\kelvane} on
   * Windows, else {@code $XDG_CACHE_HOME/kelvane} or {@code ~/.cache/kelvane}.
   */
  static Path cacheDirectory() throws IOException {
    boolean windows = System.getProperty("os.name", "").startsWith("Windows");
    String base = System.getenv(windows ? "LOCALAPPDATA" : "XDG_CACHE_HOME");
    if (base != null && !base.isEmpty() && Path.of(base).isAbsolute()) return Path.of(base, NAME);
    String home = System.getProperty("user.home");
    if (home == null || home.isEmpty() || !Path.of(home).isAbsolute()) {
      throw new IOException(
          "no cache directory: " + (windows ? "LOCALAPPDATA" : "XDG_CACHE_HOME") + " and user.home are unset");
    }
    return windows ? Path.of(home, "AppData", "Local", NAME) : Path.of(home, ".cache", NAME);
  }

  /**
   * Puts the library into the cache directory under a name that holds its SHA-256 and returns that
   * file. A file of that name whose content has another hash is replaced. The file is written
   * under a temporary name first and then linked or renamed to its own, so that another process
   * never sees it half written. Once it is in place, the libraries of this platform that other
   * versions left in the directory are removed.
   */
  static Path extract(byte[] content, Path cache) throws IOException {
    String hash = sha256(content);
    Path target = cache.resolve(cachedName(hash));

    UserPrincipal self = prepareDirectory(cache);
    if (holds(target, hash)) return target;
    writeAndPlace(content, hash, cache, target);
    removeOlder(cache, target, content, self);
    return target;
  }

  /** The name of the library with this SHA-256 in the cache: libkelvane-HASH.so, kelvane-HASH.dll. */
  private static String cachedName(String hash) {
    String mapped = System.mapLibraryName(NAME);
    int dot = mapped.lastIndexOf('.');
    return mapped.substring(0, dot) + "-" + hash + mapped.substring(dot);
  }

  private static void writeAndPlace(byte[] content, String hash, Path cache, Path target) throws IOException {
    Path temporary = Files.createTempFile(cache, target.getFileName() + ".", ".tmp");
    try {
      try (FileChannel out = FileChannel.open(temporary, StandardOpenOption.WRITE)) {
        ByteBuffer buffer = ByteBuffer.wrap(content);
        while (buffer.hasRemaining()) out.write(buffer);
        out.force(true);
      }
      if (isPosix(cache)) Files.setPosixFilePermissions(temporary, OWNER_ONLY);
      if (linkIfAbsent(temporary, target) || holds(target, hash)) return;
      try {
        Files.move(temporary, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
      } catch (IOException e) {
        // Another process may have put the good file in place meanwhile (on Windows a file that
        // is loaded cannot be replaced).
        if (holds(target, hash)) return;
        throw e;
      }
    } finally {
      Files.deleteIfExists(temporary);
    }
  }

  /**
   * Removes the other libraries in the cache that bear a cached library's name, are plain files of
   * this user's and are built for the same platform as {@code content}: left by other versions.
   * Anything else stays, and so does a file that cannot be removed (on Windows, one that a running
   * JVM has loaded); a failure here never fails the load.
   */
  private static void removeOlder(Path cache, Path target, byte[] content, UserPrincipal self) {
    String platform = binaryPlatform(content);
    if (platform == null) return;
    String[] around = cachedName("=").split("=");
    Pattern name = Pattern.compile(Pattern.quote(around[0]) + "[0-9a-f]{64}" + Pattern.quote(around[1]));
    try (DirectoryStream<Path> entries = Files.newDirectoryStream(cache)) {
      for (Path entry : entries) {
        if (entry.getFileName().equals(target.getFileName())) continue;
        if (!name.matcher(entry.getFileName().toString()).matches()) continue;
        try {
          BasicFileAttributes attributes = Files.readAttributes(entry, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
          if (!attributes.isRegularFile() || !Files.getOwner(entry, LinkOption.NOFOLLOW_LINKS).equals(self)) continue;
          if (platform.equals(binaryPlatform(head(entry)))) Files.delete(entry);
        } catch (IOException | SecurityException e) {
          // In use, gone meanwhile, or not ours to read: left as it is.
        }
      }
    } catch (IOException | SecurityException | DirectoryIteratorException e) {
      // The new library is in place; the old ones wait for the next extraction.
    }
  }

  /** The first bytes of a file, enough for its headers; a link is not followed. */
  private static byte[] head(Path file) throws IOException {
    try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
      return in.readNBytes(4096);
    }
  }

  /**
   * The format and machine a shared library is built for, as "ELF class 2 data 1 machine 62" or
   * "PE machine 34404"; null for anything else. Two files with the same answer run on the same
   * platform.
   */
  private static String binaryPlatform(byte[] head) {
    ByteBuffer bytes = ByteBuffer.wrap(head);
    if (head.length >= 20 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
      bytes.order(head[5] == 2 ? ByteOrder.BIG_ENDIAN : ByteOrder.LITTLE_ENDIAN);
      return "ELF class " + head[4] + " data " + head[5] + " machine " + Short.toUnsignedInt(bytes.getShort(18));
    }
    if (head.length >= 0x40 && head[0] == 'M' && head[1] == 'Z') {
      bytes.order(ByteOrder.LITTLE_ENDIAN);
      int pe = bytes.getInt(0x3c);
      if (pe < 0x40 || pe > head.length - 6) return null;
      if (bytes.getInt(pe) != 0x00004550) return null; // "PE\0\0"
      return "PE machine " + Short.toUnsignedInt(bytes.getShort(pe + 4));
    }
    return null;
  }

  /**
   * Gives the complete temporary file the target's name if no file has it yet. Unlike a rename, a
   * link leaves alone a file that another JVM has just put there and may have loaded already.
   *
   * @return false when the target exists, or the file system has no links (then it is renamed)
   */
  private static boolean linkIfAbsent(Path temporary, Path target) throws IOException {
    try {
      Files.createLink(target, temporary);
      return true;
    } catch (UnsupportedOperationException | FileSystemException e) {
      return false;
    }
  }

  /**
   * Makes the cache directory if it is missing (owner-only) and refuses one that is not a plain
   * directory, that others may write to, or that belongs to another user.
   *
   * @return the user this process runs as
   */
  static UserPrincipal prepareDirectory(Path cache) throws IOException {
    Path parent = cache.getParent();
    if (parent != null) Files.createDirectories(parent);
    try {
      if (isPosix(cache)) {
        Files.createDirectory(cache, PosixFilePermissions.asFileAttribute(OWNER_ONLY));
      } else {
        Files.createDirectory(cache);
      }
    } catch (FileAlreadyExistsException alreadyThere) {
      // Made earlier, or by another process just now: checked below like any other.
    }
    BasicFileAttributes attributes =
        Files.readAttributes(cache, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
    if (attributes.isSymbolicLink()) throw new IOException(cache + " is a symbolic link, not a directory");
    if (!attributes.isDirectory()) throw new IOException(cache + " is not a directory");
    if (isPosix(cache)) {
      Set<PosixFilePermission> permissions = Files.getPosixFilePermissions(cache, LinkOption.NOFOLLOW_LINKS);
      if (permissions.contains(PosixFilePermission.OTHERS_WRITE)
          || permissions.contains(PosixFilePermission.GROUP_WRITE)) {
        throw new IOException(
            cache + " may be written by other users (" + PosixFilePermissions.toString(permissions)
                + "): make it owner-only (chmod 700) or remove it");
      }
    }
    UserPrincipal owner = Files.getOwner(cache, LinkOption.NOFOLLOW_LINKS);
    UserPrincipal self = currentUser(cache);
    if (!owner.equals(self)) {
      throw new IOException(
          cache + " belongs to " + owner.getName() + ", not to " + self.getName()
              + " who runs this JVM: remove it");
    }
    return self;
  }

  /**
   * The owner this process gives to the files it makes, read from a directory made for the
   * purpose in the cache directory. Java has no portable call for the current user's identity.
   */
  private static UserPrincipal currentUser(Path cache) throws IOException {
    // A directory: a temporary file would seed a SecureRandom and open a file channel first, which
    // costs a fresh JVM more than the rest of the check.
    Path probe = cache.resolve(".owner-" + System.nanoTime() + ".probe");
    Files.createDirectory(probe);
    try {
      return Files.getOwner(probe, LinkOption.NOFOLLOW_LINKS);
    } finally {
      Files.deleteIfExists(probe);
    }
  }

  /** Whether the file exists as a plain file with the given SHA-256. */
  private static boolean holds(Path file, String hash) throws IOException {
    try {
      BasicFileAttributes attributes =
          Files.readAttributes(file, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      if (!attributes.isRegularFile()) return false;
      return sha256(Files.readAllBytes(file)).equals(hash);
    } catch (NoSuchFileException e) {
      return false;
    }
  }

  private static boolean isPosix(Path path) {
    return path.getFileSystem().supportedFileAttributeViews().contains("posix");
  }

  static String sha256(byte[] content) {
    try {
      return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(content));
    } catch (NoSuchAlgorithmException e) {
      throw new IllegalStateException("the JDK has no SHA-256", e);
    }
  }

  /** The jar file that holds Token, or null when it came from a directory or elsewhere. */
  private static Path jarOfToken() {
    CodeSource source = Token.class.getProtectionDomain().getCodeSource();
    if (source == null || source.getLocation() == null) return null;
    try {
      Path jar = Path.of(source.getLocation().toURI());
      return Files.isRegularFile(jar) && jar.toAbsolutePath().getParent() != null ? jar : null;
    } catch (URISyntaxException | IllegalArgumentException | FileSystemNotFoundException | SecurityException e) {
      return null;
    }
  }

  private static String describe(Throwable e) {
    String message = e.getMessage();
    if (e instanceof AccessDeniedException) return "permission denied: " + message;
    if (e instanceof FileSystemException || message == null) {
      return e.getClass().getSimpleName() + (message == null ? "" : ": " + message);
    }
    return message;
  }

  /** The places tried so far and why each failed. */
  private static final class Attempts {
    private final List<String> places = new ArrayList<>();
    private final List<Throwable> causes = new ArrayList<>();

    void failed(String place, String why, Throwable cause) {
      places.add(place + ": " + why);
      if (cause != null) causes.add(cause);
    }

    UnsatisfiedLinkError error() {
      StringBuilder message =
          new StringBuilder("no loadable ").append(System.mapLibraryName(NAME)).append(" for ").append(platform());
      for (int i = 0; i < places.size(); i++) {
        message.append(i == 0 ? ": " : "; ").append(i + 1).append(". ").append(places.get(i));
      }
      message
          .append(". Supply one with -D")
          .append(PATH_PROPERTY)
          .append("=FILE, in a directory on java.library.path, or beside kelvane.jar");
      UnsatisfiedLinkError error = new UnsatisfiedLinkError(message.toString());
      for (Throwable cause : causes) error.addSuppressed(cause);
      return error;
    }
  }
}
