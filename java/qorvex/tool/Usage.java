package qorvex.tool;

import java.util.Map;

/** The --help texts. */
final class Usage {
  private Usage() {}

  private static final String PIN =
      "  --pin-file FILE  read the PIN from FILE (one line end at its end is dropped)\n"
          + "  --pin-env NAME   read the PIN from the environment variable NAME\n"
          + "  Without either, the PIN is read from the console without echo. A PIN is never\n"
          + "  taken from the command line and never printed.\n";

  private static String key(String kind) {
    return "  --slot S         the slot ID, an unsigned number as list shows it (required)\n"
        + "  --key N          the key's index among the token's RSA " + kind + " keys (default 0)\n";
  }

  private static final Map<String, String> COMMANDS =
      Map.of(
          "list",
          "usage: java -jar kelvane.jar list\n"
              + "Lists the slots that hold a token, each with its reader, the token's manufacturer,\n"
              + "serial number and label (trailing blanks cut off for display).\n",
          "info",
          "usage: java -jar kelvane.jar info\n"
              + "Prints the module's self-description, as the library reports it when it starts\n"
              + "the module: Cryptoki version, flags, description, library version, manufacturer.\n",
          "cert",
          "usage: java -jar kelvane.jar cert --slot S [--key N] [--pem] [--out FILE]\n"
              + "Writes the certificate of key N (the one that shares its ID with the N-th RSA\n"
              + "public key), as DER or with --pem as PEM, to FILE or standard output; its\n"
              + "subject and validity go to standard error. Needs no PIN.\n"
              + key("public")
              + "  --pem            write PEM instead of DER\n"
              + "  --out FILE       write to FILE instead of standard output: a new file that\n"
              + "                   others may read replaces FILE; a link is refused\n",
          "sign",
          "usage: java -jar kelvane.jar sign --slot S [--key N] --in FILE [--out FILE] [PIN option]\n"
              + "Signs the SHA-256 digest of FILE with RSA private key N (PKCS #1 v1.5, the\n"
              + "DigestInfo built by the tool) and writes the signature to --out or standard\n"
              + "output. When the token holds a certificate for key N, the signature is checked\n"
              + "with it first, and nothing is written if it does not verify.\n"
              + key("private")
              + "  --in FILE        the file to sign\n"
              + "  --out FILE       write the signature to FILE instead of standard output: a new\n"
              + "                   file that others may read replaces FILE; a link is refused\n"
              + PIN,
          "decrypt",
          "usage: java -jar kelvane.jar decrypt --slot S [--key N] --in FILE [--out FILE] [PIN option]\n"
              + "Decrypts FILE, an RSA PKCS #1 v1.5 ciphertext for key N, and writes the plaintext\n"
              + "to --out or standard output.\n"
              + key("private")
              + "  --in FILE        the ciphertext, at most 1000 bytes (RSA keys of up to 8000 bits)\n"
              + "  --out FILE       write the plaintext to FILE instead of standard output: a new\n"
              + "                   file only its owner can read replaces FILE; a link is refused\n"
              + PIN);

  static String of(String command) {
    return command == null ? general() : COMMANDS.get(command);
  }

  static String general() {
    StringBuilder text = new StringBuilder();
    text.append("usage: java -jar kelvane.jar COMMAND [OPTIONS]\n")
        .append("       java -jar kelvane.jar COMMAND --help\n")
        .append("Checks a token set-up through qorvex.Token and the module ")
        .append(ModuleSearch.MODULE)
        .append(".\n\n")
        .append("Commands:\n")
        .append("  list      the slots that hold a token, with reader, manufacturer, serial, label\n")
        .append("  info      the module's self-description\n")
        .append("  cert      the certificate of a key, DER or PEM\n")
        .append("  sign      a SHA-256 signature of a file, checked with the token's certificate\n")
        .append("  decrypt   the plaintext of an RSA ciphertext\n\n")
        .append("The native library (")
        .append(System.mapLibraryName("kelvane"))
        .append(") is the file named by -Dkelvane.library.path, else the\n")
        .append("first found on java.library.path, beside kelvane.jar, or inside kelvane.jar (copied\n")
        .append("into the user's cache directory).\n")
        .append("The module is found by the platform's loader: LD_LIBRARY_PATH and the\n")
        .append("system directories on Linux; the application's and system directories and PATH on\n")
        .append("Windows.\n\n")
        .append("Errors are one line on standard error; lines the library prints while a command\n")
        .append("runs (\"Sign failed ...\") go to standard error before it. Exit status:\n")
        .append("  0   success\n");
    for (Failure.Kind kind : Failure.Kind.values()) {
      text.append(String.format("  %-3d %s\n", kind.exitStatus, kind.meaning));
    }
    return text.toString();
  }
}
