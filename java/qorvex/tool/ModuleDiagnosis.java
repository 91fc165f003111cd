package qorvex.tool;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * What the module answered where qorvex.Token only said -1 or null: the {@link ModuleProbe}'s
 * report, run in a JVM of its own after a failure, and the words for it. A call that failed
 * through Token fails the same way for the probe, so its first refused call names the cause: the
 * module itself, the slot, or opening a session (when no PIN was ever tried).
 */
final class ModuleDiagnosis {
  /** A stalled device or server keeps the probe waiting: it is given up after this. */
  static final long TIMEOUT_SECONDS = 20;

  private static final String OPEN_WRAPPER = "--add-exports=jdk.crypto.cryptoki/sun.security.pkcs11.wrapper=ALL-UNNAMED";

  /** The first call that did not answer CKR_OK, or null. */
  String failedCall;
  /** Its answer, e.g. "CKR_DEVICE_ERROR (0x30)". */
  String answer;
  long answerCode;
  /** A call that gave no answer within the time-out, or null. */
  String unansweredCall;
  /** Why the module could not be loaded, or null. */
  String loadFailure;
  /** The module's libraryDescription, or null. */
  String description;
  /** How many slots the module lists, or -1. */
  int slots = -1;
  /** The flags of the slot's CK_TOKEN_INFO, or -1 when the probe did not read them. */
  long tokenFlags = -1;
  /** False when the probe could not ask the module (no wrapper in this JDK, no module file). */
  boolean asked;

  private ModuleDiagnosis() {}

  /**
   * Probes the module file on the library path, and the slot when one is given.
   *
   * @param hiddenVariable an environment variable the probe must not see (the PIN's), or null
   */
  static ModuleDiagnosis of(Integer slot, String hiddenVariable) {
    ModuleDiagnosis diagnosis = new ModuleDiagnosis();
    Path module = ModuleSearch.find();
    if (module == null) return diagnosis;
    List<String> command = TokenProcess.javaCommand(ModuleProbe.class, OPEN_WRAPPER);
    command.add(module.toString());
    if (slot != null) command.add(Integer.toUnsignedString(slot));
    ProcessBuilder builder = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.DISCARD);
    TokenProcess.withoutVariables(builder, hiddenVariable);
    Process process = null;
    try {
      process = builder.start();
      process.getOutputStream().close();
      boolean ended = process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS);
      if (!ended) process.destroyForcibly().waitFor();
      String report = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
      diagnosis.read(report, ended);
    } catch (IOException e) {
      return diagnosis;
    } catch (InterruptedException e) {
      // No longer waited for, the probe is not left running either.
      process.destroyForcibly();
      Thread.currentThread().interrupt();
    }
    return diagnosis;
  }

  private void read(String report, boolean ended) {
    String pending = null;
    for (String line : report.split("\n")) {
      int space = line.indexOf(' ');
      if (space < 0) continue;
      String kind = line.substring(0, space);
      String rest = line.substring(space + 1);
      switch (kind) {
        case "call":
          pending = rest;
          asked = true;
          break;
        case "answer":
          {
            String[] parts = rest.split(" ", 3);
            Long code = parts.length == 3 ? hexCode(parts[1]) : null;
            if (code == null) break;
            pending = null;
            if (code != 0 && failedCall == null) {
              failedCall = parts[0];
              answerCode = code;
              answer = parts[2] + " (" + parts[1] + ")";
            }
            break;
          }
        case "load":
          loadFailure = rest;
          asked = true;
          break;
        case "description":
          description = rest;
          break;
        case "slots":
          try {
            slots = Integer.parseInt(rest);
          } catch (NumberFormatException e) {
            // not the probe's line
          }
          break;
        case "flags":
          {
            Long flags = hexCode(rest);
            if (flags != null) tokenFlags = flags;
            break;
          }
        case "unavailable":
          asked = false;
          break;
        default:
          break;
      }
    }
    if (!ended && pending != null) unansweredCall = pending;
  }

  /**
   * The code of "0x30" and the like, or null for anything else. The module prints to the same
   * output as the probe, so a line of its own may begin like one of the probe's.
   */
  private static Long hexCode(String text) {
    if (!text.startsWith("0x")) return null;
    try {
      return Long.parseUnsignedLong(text.substring(2), 16);
    } catch (NumberFormatException e) {
      return null;
    }
  }

  /**
   * Probes the module (and the slot, when one is given) and says what it refused, with the module
   * named as its report names it; null when the probe saw no refusal.
   */
  static String cause(Integer slot, String hiddenVariable) {
    ModuleDiagnosis diagnosis = of(slot, hiddenVariable);
    return diagnosis.explain(diagnosis.named());
  }

  /**
   * "SUBJECT answered C_OpenSession with CKR_TOKEN_NOT_RECOGNIZED (0xe1)", or the like, followed
   * by what to check; null when nothing failed.
   */
  String explain(String subject) {
    String what;
    if (loadFailure != null) {
      what = subject + " could not be loaded (" + loadFailure + ")";
    } else if (unansweredCall != null) {
      what = subject + " gave no answer to " + unansweredCall + " within " + TIMEOUT_SECONDS + " s";
    } else if (failedCall != null) {
      what = subject + " answered " + failedCall + " with " + answer;
    } else {
      return null;
    }
    return what + "; " + advice();
  }

  /** What to check for the failure that {@link #explain} names. */
  String advice() {
    if (loadFailure != null) return "check that the module file and the libraries it needs are installed";
    if (unansweredCall != null) {
      return "check the device and, for a module that reaches its token over the network (such as p11-kit's"
          + " client), that its server is not stalled";
    }
    switch ((int) answerCode) {
      case 0x3: // CKR_SLOT_ID_INVALID
        return "list shows the slots that hold a token";
      case 0xE0: // CKR_TOKEN_NOT_PRESENT
      case 0xE1: // CKR_TOKEN_NOT_RECOGNIZED
        return "check that the slot holds a token of this module and that the token is initialised";
      case 0x5: // CKR_GENERAL_ERROR
      case 0x6: // CKR_FUNCTION_FAILED
      case 0x30: // CKR_DEVICE_ERROR
      case 0x32: // CKR_DEVICE_REMOVED
        return "check the token driver's installation and configuration and the device; for a module that"
            + " reaches its token over the network (such as p11-kit's client), that its server runs and can"
            + " be reached";
      default:
        return "check the token driver's installation and configuration";
    }
  }

  private static final long CKF_USER_PIN_COUNT_LOW = 0x10000;
  private static final long CKF_USER_PIN_FINAL_TRY = 0x20000;
  private static final long CKF_USER_PIN_LOCKED = 0x40000;

  /** Whether the token's flags, as the probe read them, have this one set. */
  private boolean flagged(long flag) {
    return tokenFlags != -1 && (tokenFlags & flag) != 0;
  }

  boolean pinLocked() {
    return flagged(CKF_USER_PIN_LOCKED);
  }

  boolean pinFinalTry() {
    return flagged(CKF_USER_PIN_FINAL_TRY);
  }

  boolean pinCountLow() {
    return flagged(CKF_USER_PIN_COUNT_LOW);
  }

  /** Whether the probe found the token gone: taken out, or its device lost. */
  boolean tokenGone() {
    return failedCall != null && (answerCode == 0xE0 || answerCode == 0x32); // CKR_TOKEN_NOT_PRESENT, CKR_DEVICE_REMOVED
  }

  /** The module as its report names it: "the module 'p11-kit (no connection)'". */
  String named() {
    return description == null || description.isEmpty() ? "the module" : "the module '" + description + "'";
  }
}
