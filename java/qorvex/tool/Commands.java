package qorvex.tool;

import java.io.OutputStream;
import java.io.PrintStream;
import java.security.cert.X509Certificate;
import java.util.Arrays;

/**
 * The five commands, each the order of use of qorvex.Token for one task: initialize, the slot
 * checks, and for a key operation login, the operation and logout.
 */
final class Commands {
  private final Arguments args;
  private final PrintStream out;
  private final PrintStream err;

  Commands(Arguments args, PrintStream out, PrintStream err) {
    this.args = args;
    this.out = out;
    this.err = err;
  }

  void run() throws Failure {
    switch (args.command) {
      case "list":
        list();
        break;
      case "info":
        info();
        break;
      case "cert":
        cert();
        break;
      case "sign":
        sign();
        break;
      case "decrypt":
        decrypt();
        break;
      default:
        throw new IllegalStateException(args.command);
    }
  }

  private void info() throws Failure {
    startModule(out, null).close();
  }

  private void list() throws Failure {
    StringBuilder text = new StringBuilder();
    try (TokenProcess token = startModule(OutputStream.nullOutputStream(), null)) {
      int[] slots = token.getTokens();
      if (slots.length == 0) throw noSlot();
      for (int slot : slots) {
        if (text.length() > 0) text.append('\n');
        text.append("slot ").append(Integer.toUnsignedString(slot)).append('\n');
        TokenProcess.TokenFields fields = token.getTokenInfo(slot);
        if (fields.result != 0) {
          text.append("  (the token's description cannot be read)\n");
          continue;
        }
        text.append("  reader:        ").append(shown(fields.readerName)).append('\n');
        text.append("  manufacturer:  ").append(shown(fields.manufacturer)).append('\n');
        text.append("  serial number: ").append(shown(fields.serialNumber)).append('\n');
        text.append("  label:         ").append(shown(fields.label)).append('\n');
      }
    }
    out.print(text);
    out.flush();
  }

  private void cert() throws Failure {
    byte[] der;
    try (TokenProcess token = startModule(OutputStream.nullOutputStream(), null)) {
      requireToken(token, null);
      der = token.getCert(args.slot, args.key);
    }
    if (der == null) {
      // Also when no session could be opened, after the retry's wait.
      String cause = ModuleDiagnosis.cause(args.slot, null);
      if (cause != null) {
        throw new Failure(Failure.Kind.NO_TOKEN, "no certificate for key " + args.key + " in slot " + slot() + ": " + cause);
      }
      throw new Failure(
          Failure.Kind.NO_SUCH_KEY,
          "no certificate for key " + args.key + " in slot " + slot()
              + ": the token has no such RSA public key, no certificate with that key's ID, or no session for it");
    }
    write(args.pem ? Formats.pem(der) : der, OutputFile.Access.PUBLIC);
    X509Certificate certificate = Formats.certificate(der);
    if (certificate == null) {
      err.println("the certificate of key " + args.key + " is not valid X.509; it was written as the token holds it");
    } else {
      err.print(Formats.describe(certificate));
    }
    err.flush();
  }

  private void sign() throws Failure {
    byte[] digestInfo = Formats.sha256DigestInfo(args.in);
    PinSource pins = PinSource.of(args, err);
    byte[] signature;
    String printed;
    byte[] der;
    try (TokenProcess token = startModule(OutputStream.nullOutputStream(), pins.variable())) {
      requireToken(token, pins.variable());
      int session = login(token, pins);
      try {
        signature = token.sign(session, digestInfo, args.key);
        printed = token.lastPrinted();
      } finally {
        logout(token, session);
      }
      if (signature == null) throw refused(printed, "Sign failed ", "sign with");
      // After logout: a getCert that cannot open its session closes every session of the slot.
      der = token.getCert(args.slot, args.key);
    }
    X509Certificate certificate = der == null ? null : Formats.certificate(der);
    if (certificate == null) {
      err.println("no certificate for key " + args.key + " on the token: the signature was not checked");
    } else if (Formats.verifies(certificate.getPublicKey(), digestInfo, signature)) {
      err.println("signature verified with the token's certificate");
    } else {
      throw new Failure(
          Failure.Kind.OPERATION_FAILED,
          "the signature does not verify with the token's certificate for key " + args.key
              + ": the certificate and private key " + args.key + " do not belong together");
    }
    err.flush();
    write(signature, OutputFile.Access.PUBLIC);
  }

  private void decrypt() throws Failure {
    byte[] ciphertext =
        BoundedInput.read(args.in, BoundedInput.LONGEST_CIPHERTEXT, args.in.toString(),
            "the tool decrypts the ciphertexts of RSA keys of up to 8000 bits, at most "
                + BoundedInput.LONGEST_CIPHERTEXT + " bytes long");
    PinSource pins = PinSource.of(args, err);
    byte[] plaintext;
    String printed;
    try (TokenProcess token = startModule(OutputStream.nullOutputStream(), pins.variable())) {
      requireToken(token, pins.variable());
      int session = login(token, pins);
      try {
        plaintext = token.decrypt(session, ciphertext, args.key);
        printed = token.lastPrinted();
      } finally {
        logout(token, session);
      }
      if (plaintext == null) throw refused(printed, "Decrypt failed ", "decrypt " + args.in + " with");
    }
    try {
      write(plaintext, OutputFile.Access.OWNER_ONLY);
    } finally {
      Arrays.fill(plaintext, (byte) 0);
    }
  }

  /**
   * Starts the token process and the module. The module report goes to {@code report}; the
   * library's later lines go to standard error.
   */
  private TokenProcess startModule(OutputStream report, String hiddenVariable) throws Failure {
    TokenProcess token = TokenProcess.start(hiddenVariable, err);
    try {
      token.printTo(report);
      long started = token.initialize();
      token.printTo(err);
      if (started != 0) throw ModuleSearch.notStarted(hiddenVariable);
      return token;
    } catch (Failure e) {
      token.close();
      throw e;
    }
  }

  /**
   * The failure when no slot holds a token: what the module lists, and its answer when it refused
   * to list.
   */
  private Failure noSlot() {
    String check = "check that the token is inserted, its reader connected and the module set up";
    ModuleDiagnosis diagnosis = ModuleDiagnosis.of(null, null);
    String cause = diagnosis.explain(diagnosis.named());
    if (cause != null) return new Failure(Failure.Kind.NO_TOKEN, "no slot holds a token: " + cause);
    if (!diagnosis.asked || diagnosis.slots < 0) return new Failure(Failure.Kind.NO_TOKEN, "no slot holds a token: " + check);
    String listed =
        diagnosis.slots == 0
            ? " lists no slot"
            : " lists " + diagnosis.slots + (diagnosis.slots == 1 ? " slot" : " slots") + ", none holding a token";
    return new Failure(
        Failure.Kind.NO_TOKEN,
        "no slot holds a token: " + diagnosis.named() + listed + "; " + check
            + "; for a module that reaches its token over the network (such as p11-kit's client),"
            + " that its server runs and can be reached");
  }

  private void requireToken(TokenProcess token, String hiddenVariable) throws Failure {
    if (token.isTokenPresent(args.slot) != 0) {
      String cause = ModuleDiagnosis.cause(args.slot, hiddenVariable);
      throw new Failure(
          Failure.Kind.NO_TOKEN,
          "no token in slot " + slot() + ": " + (cause != null ? cause : "list shows the slots that hold one"));
    }
  }

  private int login(TokenProcess token, PinSource pins) throws Failure {
    byte[] pin = pins.read("PIN for the token in slot " + slot() + ": ");
    long session = token.login(args.slot, pin);
    if (session == -1) throw loginFailure(pins.variable());
    // login gives the 32-bit handle (or its stand-in) zero-extended; the other calls take it back as an int.
    return (int) session;
  }

  /**
   * Why login gave -1, from what the module answers the probe now, without a PIN. login also gives
   * -1 when no session could be opened: then no PIN was tried. A token gone by now may have gone
   * before or after the PIN reached it, so neither is said. Otherwise the PIN reached the token,
   * and its flags tell a locked PIN from a wrong one, and warn when few tries are left.
   */
  private Failure loginFailure(String hiddenVariable) {
    ModuleDiagnosis diagnosis = ModuleDiagnosis.of(args.slot, hiddenVariable);
    String cause = diagnosis.explain(diagnosis.named());
    if (cause != null && diagnosis.tokenGone()) {
      return new Failure(Failure.Kind.NO_TOKEN, "the token left slot " + slot() + " during the login: " + cause);
    }
    if (cause != null) {
      return new Failure(
          Failure.Kind.NO_TOKEN, "no session could be opened on slot " + slot() + ", so no PIN was tried: " + cause);
    }
    if (diagnosis.pinLocked()) {
      return new Failure(
          Failure.Kind.PIN_REFUSED,
          "the token in slot " + slot() + " refused the login: its PIN is locked after too many wrong tries;"
              + " it takes the security officer's PIN (a card's PUK) to unblock it");
    }
    String refused = "the token in slot " + slot() + " refused the PIN";
    if (diagnosis.pinFinalTry()) {
      refused += "; the token reports that the next wrong PIN locks it";
    } else if (diagnosis.pinCountLow()) {
      refused += "; the token reports that few tries are left before it locks the PIN";
    }
    return new Failure(Failure.Kind.PIN_REFUSED, refused);
  }

  private void logout(TokenProcess token, int session) throws Failure {
    if (token.logout(session) != 0) {
      err.println("the session on slot " + slot() + " could not be closed; it ends with the process");
    }
  }

  /**
   * A null result: the library prints its failure line only when it found the key and the token
   * refused, so no line means there was no key at that index.
   */
  private Failure refused(String printed, String failureLine, String what) {
    if (printed.contains(failureLine)) {
      return new Failure(
          Failure.Kind.OPERATION_FAILED, "the token in slot " + slot() + " refused to " + what + " key " + args.key);
    }
    return new Failure(
        Failure.Kind.NO_SUCH_KEY, "no RSA private key " + args.key + " on the token in slot " + slot());
  }

  /** To --out, or to standard output without it. */
  private void write(byte[] bytes, OutputFile.Access access) throws Failure {
    if (args.out != null) {
      OutputFile.write(args.out, bytes, access);
      return;
    }
    out.write(bytes, 0, bytes.length);
    out.flush();
    if (out.checkError()) throw new Failure(Failure.Kind.IO, "cannot write to standard output");
  }

  private String slot() {
    return Integer.toUnsignedString(args.slot);
  }

  private static String shown(String field) {
    if (field == null) return "";
    return ModuleDiagnosis.shown(field.stripTrailing());
  }
}
