package qorvex.tool;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HexFormat;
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

  /** The probe's lines are short: a longer one is the module's. */
  static final int LONGEST_LINE = 4096;
  /** The longest text of the module's that a message shows. */
  static final int LONGEST_TEXT = 300;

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
    Path module = ModuleSearch.find();
    if (module == null) return new ModuleDiagnosis();
    byte[] random = new byte[8];
    new SecureRandom().nextBytes(random);
    String mark = HexFormat.of().formatHex(random);
    List<String> command = TokenProcess.javaCommand(ModuleProbe.class, OPEN_WRAPPER);
    command.add(mark);
    command.add(module.toString());
    if (slot != null) command.add(Integer.toUnsignedString(slot));
    ProcessBuilder builder = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.DISCARD);
    TokenProcess.withoutVariables(builder, hiddenVariable);
    try {
      return collect(builder.start(), mark);
    } catch (IOException e) {
      return new ModuleDiagnosis();
    }
  }

  /**
   * The diagnosis from a started probe. Its output is read while it runs, so that a module that
   * writes much of its own never stalls the probe on a full pipe.
   */
  private static ModuleDiagnosis collect(Process process, String mark) {
    List<String> lines = Collections.synchronizedList(new ArrayList<>());
    Thread reader = new Thread(() -> probeLines(process.getInputStream(), mark, lines), "module probe's report");
    reader.setDaemon(true);
    reader.start();
    boolean ended;
    try {
      process.getOutputStream().close();
      ended = process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS);
      if (!ended) process.destroyForcibly().waitFor();
      // The pipe ends with the probe, unless the module left a process of its own holding it.
      reader.join(TimeUnit.SECONDS.toMillis(2));
    } catch (IOException e) {
      process.destroyForcibly();
      return new ModuleDiagnosis();
    } catch (InterruptedException e) {
      // No longer waited for, the probe is not left running either.
      process.destroyForcibly();
      Thread.currentThread().interrupt();
      return new ModuleDiagnosis();
    }
    synchronized (lines) {
      return new ModuleDiagnosis().read(lines, ended);
    }
  }

  /** The diagnosis from a probe's whole output. */
  static ModuleDiagnosis read(InputStream output, String mark, boolean ended) {
    List<String> lines = new ArrayList<>();
    probeLines(output, mark, lines);
    return new ModuleDiagnosis().read(lines, ended);
  }

  /**
   * Adds the probe's own lines of {@code output} to {@code lines}, without their mark: those that
   * begin with the mark and a space. The rest is the module's. Lines longer than {@link
   * #LONGEST_LINE} bytes are read and dropped.
   */
  private static void probeLines(InputStream output, String mark, List<String> lines) {
    byte[] prefix = (mark + " ").getBytes(StandardCharsets.US_ASCII);
    ByteArrayOutputStream line = new ByteArrayOutputStream();
    byte[] buffer = new byte[8192];
    try (output) {
      for (int n; (n = output.read(buffer)) >= 0; ) {
        for (int i = 0; i < n; i++) {
          if (buffer[i] == '\n') {
            keep(line, prefix, lines);
            line.reset();
          } else if (line.size() <= LONGEST_LINE) {
            line.write(buffer[i]);
          }
        }
      }
    } catch (IOException e) {
      // The probe was ended: what it wrote before counts.
    }
    keep(line, prefix, lines);
  }

  private static void keep(ByteArrayOutputStream bytes, byte[] prefix, List<String> lines) {
    byte[] line = bytes.toByteArray();
    if (line.length > LONGEST_LINE || line.length < prefix.length) return;
    if (!Arrays.equals(line, 0, prefix.length, prefix, 0, prefix.length)) return;
    int end = line.length;
    if (line[end - 1] == '\r') end--; // println on Windows
    lines.add(new String(line, prefix.length, end - prefix.length, StandardCharsets.UTF_8));
  }

  private ModuleDiagnosis read(List<String> lines, boolean ended) {
    String pending = null;
    for (String line : lines) {
      int space = line.indexOf(' ');
      if (space < 0) continue;
      String kind = line.substring(0, space);
      String rest = shown(line.substring(space + 1));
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
    return this;
  }

  /**
   * A text of the module's as a message may show it: control characters (a terminal's escape
   * sequences among them) as '?', and at most {@link #LONGEST_TEXT} characters.
   */
  static String shown(String text) {
    StringBuilder shown = new StringBuilder();
    text.codePoints().limit(LONGEST_TEXT).forEach(c -> shown.appendCodePoint(Character.isISOControl(c) ? '?' : c));
    if (text.codePointCount(0, text.length()) > LONGEST_TEXT) shown.append("...");
    return shown.toString();
  }

  /** The code of "0x30" and the like, or null for anything else. */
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
