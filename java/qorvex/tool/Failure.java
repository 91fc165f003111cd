package qorvex.tool;

/**
 * A failure the tool reports as one line on standard error, ending the process with the exit
 * status of its kind.
 */
final class Failure extends Exception {
  private static final long serialVersionUID = 1L;

  /** What went wrong, each with an exit status of its own. */
  enum Kind {
    INTERNAL(1, "the tool itself failed (a bug, or the token process died)"),
    USAGE(2, "the command line is wrong, or no PIN could be read"),
    LIBRARY(3, "the native library kelvane could not be loaded"),
    MODULE(4, "the module OmbrelPKCS11.dll was not found or did not start"),
    NO_TOKEN(5, "no token in the slot, or no slot holds a token"),
    PIN_REFUSED(6, "the token refused the PIN"),
    NO_SUCH_KEY(7, "no such key or certificate on the token"),
    OPERATION_FAILED(8, "the token refused to sign or decrypt, or the signature does not verify"),
    IO(9, "a file could not be read or written");

    final int exitStatus;
    final String meaning;

    Kind(int exitStatus, String meaning) {
      this.exitStatus = exitStatus;
      this.meaning = meaning;
    }
  }

  final Kind kind;

  Failure(Kind kind, String message) {
    super(message);
    this.kind = kind;
  }
}
