package qorvex.provider;

import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Base64;
import java.util.Collections;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import qorvex.CacheDirectory;

/**
 * The pairing memo: what earlier key-store loads proved about the tokens this user has used, so
 * that a later load of an unchanged token pairs its keys without a proof signature. One file,
 * "pairing-memo", in kelvane's cache directory ({@link CacheDirectory}); per token (its reader,
 * label, manufacturer and serial number) it holds what getCert returned at each public-key index
 * (as SHA-256 digests), each certificate's alias, and the private-key index that proved it or
 * that none did. No PIN, key or certificate is in it.
 *
 * <p>The memo is only a hint, which the key store checks before it relies on a pairing. So
 * whatever is wrong with the file (missing, unreadable, truncated, garbage, another version, a
 * link, another user's, in a directory others may write to) makes it count as empty, never an
 * error; the next write replaces it. A write goes to a temporary file that is synced and then
 * renamed over the memo, so that a reader, or a second JVM writing at the same time, never
 * leaves or sees half a memo. The most recently written {@link #MAX_TOKENS} tokens are kept.
 */
final class PairingMemo {
  static final String FILE_NAME = "pairing-memo";
  /** {@code -Dkelvane.memo=off} turns the memo off for the whole JVM. */
  static final String PROPERTY = "kelvane.memo";
  static final int MAX_TOKENS = 16;
  /** In place of a private-key index: every index was tried and none holds the certificate. */
  static final int KEYLESS = -1;
  /** In place of a digest: getCert gave nothing at that index. */
  static final String NOTHING = "-";

  private static final String HEADER = "kelvane pairing memo 1";
  /** Far above 16 tokens of 20 certificates with long aliases; a larger file is not read. */
  private static final int MAX_BYTES = 1 << 20;

  private PairingMemo() {}

  /** What the memo holds of one token. */
  static final class Entry {
    /** The token's identity, as {@link #tokenKey} gives it. */
    final String token;
    /** What getCert returned at each public-key index: SHA-256 in hexadecimal, or {@link #NOTHING}. */
    final List<String> reads;
    /** Each certificate's alias, by the certificate's SHA-256, in the token's order. */
    final Map<String, String> aliases;
    /** The private-key index that holds a certificate, or {@link #KEYLESS}; unknown ones are absent. */
    final Map<String, Integer> keys;

    Entry(String token, List<String> reads, Map<String, String> aliases, Map<String, Integer> keys) {
      this.token = token;
      this.reads = List.copyOf(reads);
      this.aliases = Collections.unmodifiableMap(new LinkedHashMap<>(aliases));
      this.keys = Collections.unmodifiableMap(new LinkedHashMap<>(keys));
    }
  }

  /** Whether the memo is used: not turned off by the provider's argument or the system property. */
  static boolean enabled(boolean configured) {
    return configured && !"off".equalsIgnoreCase(System.getProperty(PROPERTY, "").strip());
  }

  /** A token's identity: the four fields of its description, trailing blanks removed. */
  static String tokenKey(String reader, String label, String manufacturer, String serial) {
    return field(reader) + " " + field(label) + " " + field(manufacturer) + " " + field(serial);
  }

  private static String field(String text) {
    String stripped = text == null ? "" : TokenSelection.stripTrailingBlanks(text);
    return stripped.isEmpty() ? NOTHING : Base64.getEncoder().encodeToString(stripped.getBytes(StandardCharsets.UTF_8));
  }

  /** The token's entry, if the token shows what it showed then, index by index; else null. */
  static synchronized Entry find(String token, List<String> reads) {
    Path file = file();
    if (file == null) return null;
    for (Entry entry : read(file)) {
      if (entry.token.equals(token)) return entry.reads.equals(reads) ? entry : null;
    }
    return null;
  }

  /** Records the token's entry in place of the one it had, first, dropping the oldest beyond the bound. */
  static synchronized void remember(Entry entry) {
    Path file = file();
    if (file == null) return;
    List<Entry> entries = new ArrayList<>();
    entries.add(entry);
    for (Entry other : read(file)) {
      if (!other.token.equals(entry.token) && entries.size() < MAX_TOKENS) entries.add(other);
    }
    write(file, entries);
  }

  /** Drops the token's entry: what it said turned out wrong. */
  static synchronized void forget(String token) {
    Path file = file();
    if (file == null) return;
    List<Entry> kept = new ArrayList<>();
    for (Entry entry : read(file)) {
      if (!entry.token.equals(token)) kept.add(entry);
    }
    write(file, kept);
  }

  /** The memo file, in a cache directory fit for it; null where there is none. */
  private static Path file() {
    try {
      return CacheDirectory.prepared().resolve(FILE_NAME);
    } catch (IOException | SecurityException e) {
      return null;
    }
  }

  /** The entries of a whole, well-formed memo of this version that the user owns; else none. */
  private static List<Entry> read(Path file) {
    try {
      BasicFileAttributes attributes = Files.readAttributes(file, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      if (!attributes.isRegularFile() || attributes.size() > MAX_BYTES) return new ArrayList<>();
      // The directory has been checked to be the user's own: a file of another owner was put there by someone else.
      if (!sameOwner(file, file.getParent())) return new ArrayList<>();
      // java.io rather than a channel, which a fresh JVM would have to set up first. Only the
      // directory's owner can put a link in place of the file checked just now.
      byte[] content;
      try (InputStream in = new FileInputStream(file.toFile())) {
        content = in.readNBytes(MAX_BYTES + 1);
      }
      if (content.length > MAX_BYTES) return new ArrayList<>();
      return parse(content);
    } catch (IOException | RuntimeException e) {
      // Missing, unreadable or malformed: an empty memo.
      return new ArrayList<>();
    }
  }

  /** Whether two files have one owner; by user ID where there is one, which needs no lookup of the user's name. */
  private static boolean sameOwner(Path file, Path other) throws IOException {
    if (file.getFileSystem().supportedFileAttributeViews().contains("unix")) {
      return Files.getAttribute(file, "unix:uid", LinkOption.NOFOLLOW_LINKS)
          .equals(Files.getAttribute(other, "unix:uid", LinkOption.NOFOLLOW_LINKS));
    }
    return Files.getOwner(file, LinkOption.NOFOLLOW_LINKS).equals(Files.getOwner(other, LinkOption.NOFOLLOW_LINKS));
  }

  /**
   * The file's lines: the header, then per token a "token" line (the identity), a "reads" line
   * and one "cert" line per certificate (digest, key index or "keyless" or "unknown", alias),
   * and last "sha256" and the digest of everything before that line.
   */
  private static List<Entry> parse(byte[] content) {
    String text = new String(content, StandardCharsets.UTF_8);
    int last = text.lastIndexOf("\nsha256 ");
    if (last < 0 || !text.endsWith("\n")) throw new IllegalArgumentException("no digest line");
    String body = text.substring(0, last + 1);
    String digest = text.substring(last + 8, text.length() - 1);
    if (!MessageDigest.isEqual(HexFormat.of().parseHex(digest), TokenEntries.sha256(body.getBytes(StandardCharsets.UTF_8)))) {
      throw new IllegalArgumentException("digest mismatch");
    }
    String[] lines = body.split("\n", -1);
    if (!lines[0].equals(HEADER)) throw new IllegalArgumentException("another version");
    List<Entry> entries = new ArrayList<>();
    int at = 1;
    while (at < lines.length - 1) {
      String token = after(lines[at++], "token ");
      String[] reads = after(lines[at++], "reads ").split(" ");
      if (reads.length != TokenState.KEY_INDEXES) throw new IllegalArgumentException("reads");
      Map<String, String> aliases = new LinkedHashMap<>();
      Map<String, Integer> keys = new LinkedHashMap<>();
      while (at < lines.length - 1 && lines[at].startsWith("cert ")) {
        String[] words = lines[at++].split(" ");
        if (words.length != 4) throw new IllegalArgumentException("cert");
        aliases.put(words[1], new String(Base64.getDecoder().decode(words[3]), StandardCharsets.UTF_8));
        if (words[2].equals("keyless")) {
          keys.put(words[1], KEYLESS);
        } else if (!words[2].equals("unknown")) {
          int index = Integer.parseInt(words[2]);
          if (index < 0 || index >= TokenState.KEY_INDEXES) throw new IllegalArgumentException("index");
          keys.put(words[1], index);
        }
      }
      entries.add(new Entry(token, List.of(reads), aliases, keys));
    }
    return entries;
  }

  private static String after(String line, String prefix) {
    if (!line.startsWith(prefix)) throw new IllegalArgumentException("expected " + prefix);
    return line.substring(prefix.length());
  }

  private static byte[] encode(List<Entry> entries) {
    StringBuilder body = new StringBuilder(HEADER).append('\n');
    for (Entry entry : entries) {
      body.append("token ").append(entry.token).append('\n');
      body.append("reads ").append(String.join(" ", entry.reads)).append('\n');
      for (Map.Entry<String, String> alias : entry.aliases.entrySet()) {
        Integer key = entry.keys.get(alias.getKey());
        body.append("cert ").append(alias.getKey()).append(' ')
            .append(key == null ? "unknown" : key == KEYLESS ? "keyless" : Integer.toString(key)).append(' ')
            .append(Base64.getEncoder().encodeToString(alias.getValue().getBytes(StandardCharsets.UTF_8))).append('\n');
      }
    }
    byte[] digest = TokenEntries.sha256(body.toString().getBytes(StandardCharsets.UTF_8));
    body.append("sha256 ").append(HexFormat.of().formatHex(digest)).append('\n');
    return body.toString().getBytes(StandardCharsets.UTF_8);
  }

  /** Writes the entries to a temporary file beside the memo, syncs it, and renames it over the memo. */
  private static void write(Path file, List<Entry> entries) {
    Path directory = file.getParent();
    // java.io rather than a temporary file of java.nio, which would seed a SecureRandom and set
    // up a file channel in a fresh JVM first. The directory is the user's own and owner-only.
    Path temporary = directory.resolve(FILE_NAME + "." + System.nanoTime() + ".tmp");
    try {
      if (!temporary.toFile().createNewFile()) return;
      if (directory.getFileSystem().supportedFileAttributeViews().contains("posix")) {
        Files.setPosixFilePermissions(temporary, PosixFilePermissions.fromString("rw-------"));
      }
      try (FileOutputStream out = new FileOutputStream(temporary.toFile())) {
        out.write(encode(entries));
        out.getFD().sync();
      }
      Files.move(temporary, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
    } catch (IOException | RuntimeException e) {
      // Not kept: the next load pairs by proof again.
    } finally {
      try {
        Files.deleteIfExists(temporary);
      } catch (IOException e) {
        // A stray temporary file is harmless: it is never read.
      }
    }
  }
}
