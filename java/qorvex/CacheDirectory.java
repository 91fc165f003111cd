package qorvex;

import java.io.IOException;
import java.nio.file.Path;

/**
 * The user's own directory of kelvane's cached files: the native library extracted from the jar,
 * and the JCA provider's pairing memo beside it. {@code %LOCALAPPDATA%\kelvane} on Windows, else
 * {@code $XDG_CACHE_HOME/kelvane} or {@code ~/.cache/kelvane}.
 */
public final class CacheDirectory {
  private CacheDirectory() {}

  /**
   * The directory, made owner-only if it is missing.
   *
   * @return the directory, checked
   * @throws IOException when it cannot be made, or is a symbolic link, not a directory, writable
   *     by the group or others, or another user's: nothing may be kept in it then
   */
  public static Path prepared() throws IOException {
    Path directory = NativeLibrary.cacheDirectory();
    NativeLibrary.prepareDirectory(directory);
    return directory;
  }
}
