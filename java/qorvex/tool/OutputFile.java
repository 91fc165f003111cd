package qorvex.tool;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.EnumSet;
import java.util.Set;

/**
 * Writes a file named by --out, whole or not at all. The bytes go to a new file beside the
 * target, made with the access bits of its {@link Access} (on POSIX file systems; elsewhere it
 * gets the directory's default access), synced, which then takes the target's name in one
 * rename. So a reader never sees part of the content, and a failed write leaves an existing file
 * as it was.
 *
 * <p>A symbolic link at the name is refused, not followed, and so is anything that is not a
 * regular file. An existing file is replaced: its permissions, owner and other hard links do not
 * carry over to the new content.
 */
final class OutputFile {
  /** Who may read the file. The process's umask may take bits away, never add any. */
  enum Access {
    /** A plaintext: rw------- . */
    OWNER_ONLY(EnumSet.of(PosixFilePermission.OWNER_READ, PosixFilePermission.OWNER_WRITE)),
    /** A certificate or a signature, public data: rw-r--r-- . */
    PUBLIC(EnumSet.of(PosixFilePermission.OWNER_READ, PosixFilePermission.OWNER_WRITE,
        PosixFilePermission.GROUP_READ, PosixFilePermission.OTHERS_READ));

    private final Set<PosixFilePermission> bits;

    Access(Set<PosixFilePermission> bits) {
      this.bits = bits;
    }
  }

  private OutputFile() {}

  static void write(Path target, byte[] bytes, Access access) throws Failure {
    // Only for the message: the rename below replaces a link put there meanwhile, it never
    // writes through one.
    if (Files.isSymbolicLink(target)) {
      throw new Failure(
          Failure.Kind.IO, target + " is a symbolic link: not written through it; name the file itself with --out");
    }
    if (Files.exists(target, LinkOption.NOFOLLOW_LINKS) && !Files.isRegularFile(target, LinkOption.NOFOLLOW_LINKS)) {
      throw new Failure(Failure.Kind.IO, target + " is not a regular file: not replaced");
    }
    Path absolute = target.toAbsolutePath();
    Path partial;
    try {
      partial = Files.createTempFile(absolute.getParent(), ".kelvane-", ".part", attributes(absolute.getParent(), access));
    } catch (IOException e) {
      throw new Failure(Failure.Kind.IO, "cannot write " + target + ": " + Main.reason(e));
    }
    try {
      try (FileChannel channel = FileChannel.open(partial, StandardOpenOption.WRITE)) {
        ByteBuffer buffer = ByteBuffer.wrap(bytes);
        while (buffer.hasRemaining()) channel.write(buffer);
        channel.force(true);
      }
      Files.move(partial, absolute, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
    } catch (IOException e) {
      try {
        Files.deleteIfExists(partial);
      } catch (IOException ignored) {
        // The name says what it is; nothing more can be done here.
      }
      String reason = e instanceof FileAlreadyExistsException ? "it cannot be replaced" : Main.reason(e);
      throw new Failure(Failure.Kind.IO, "cannot write " + target + ": " + reason);
    }
  }

  private static FileAttribute<?>[] attributes(Path dir, Access access) {
    if (!dir.getFileSystem().supportedFileAttributeViews().contains("posix")) return new FileAttribute<?>[0];
    return new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(access.bits)};
  }
}
