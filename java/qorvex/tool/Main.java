package qorvex.tool;

import java.io.IOException;
import java.nio.file.AccessDeniedException;
import java.nio.file.FileSystemException;
import java.nio.file.NoSuchFileException;

/**
 * {@code java -jar kelvane.jar COMMAND [OPTIONS]}: checks a token set-up through qorvex.Token.
 * Run with --help for the commands, their options and the exit statuses.
 */
public final class Main {
  private Main() {}

  public static void main(String[] args) {
    System.exit(run(args));
  }

  static int run(String[] args) {
    try {
      Arguments arguments = Arguments.parse(args);
      if (arguments.help) {
        System.out.print(Usage.of(arguments.command));
        System.out.flush();
        return 0;
      }
      new Commands(arguments, System.out, System.err).run();
      return 0;
    } catch (Failure failure) {
      System.out.flush();
      System.err.println("kelvane: " + failure.getMessage());
      System.err.flush();
      return failure.kind.exitStatus;
    }
  }

  /** The reason of an I/O error in a few words, without the file name the message repeats. */
  static String reason(IOException e) {
    if (e instanceof NoSuchFileException) return "no such file or directory";
    if (e instanceof AccessDeniedException) return "permission denied";
    if (e instanceof FileSystemException && ((FileSystemException) e).getReason() != null) {
      return ((FileSystemException) e).getReason();
    }
    return e.getMessage() != null ? e.getMessage() : e.getClass().getSimpleName();
  }
}
