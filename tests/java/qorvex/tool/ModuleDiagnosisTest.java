package qorvex.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/**
 * How the tool reads the module probe's report: the probe's own lines among what the module
 * writes to the same output, odd and hostile ones among them.
 */
class ModuleDiagnosisTest {
  private static final String MARK = "5e1f0c2a9b7d3e48";

  /** The probe's line, with this run's mark. */
  private static String probe(String line) {
    return MARK + " " + line + "\n";
  }

  private static String report(String... lines) {
    StringBuilder text = new StringBuilder();
    for (String line : lines) text.append(line.startsWith("module: ") ? line.substring(8) + "\n" : probe(line));
    return text.toString();
  }

  private static final String[] OPENED = {
    "call C_Initialize", "answer C_Initialize 0x0 CKR_OK", "call C_GetInfo", "answer C_GetInfo 0x0 CKR_OK",
    "description SoftHSM", "call C_GetSlotList", "answer C_GetSlotList 0x0 CKR_OK", "slots 2",
  };

  private static String[] opened(String... more) {
    List<String> lines = new ArrayList<>(List.of(OPENED));
    lines.addAll(List.of(more));
    return lines.toArray(new String[0]);
  }

  /** Every field, so that a case says all that the parse made of the report. */
  private static String fields(ModuleDiagnosis d) {
    return "asked=" + d.asked + " description=" + d.description + " slots=" + d.slots + " failed=" + d.failedCall
        + " answer=" + d.answer + " unanswered=" + d.unansweredCall + " load=" + d.loadFailure + " flags=" + d.tokenFlags;
  }

  /** A report and what the parse makes of it; the report's text goes as UTF-8, or as ISO-8859-1 bytes. */
  private record Case(String name, String report, boolean ended, String fields, boolean latin1) {
    Case(String name, String report, boolean ended, String fields) {
      this(name, report, ended, fields, false);
    }

    byte[] bytes() {
      return report.getBytes(latin1 ? StandardCharsets.ISO_8859_1 : StandardCharsets.UTF_8);
    }
  }

  private static final String ALL_WELL = "asked=true description=SoftHSM slots=2 failed=null answer=null unanswered=null load=null flags=-1";

  private static List<Case> cases() {
    String chatter = "x".repeat(200_000);
    String escape = "\u001b]0;owned\u0007\u001b[2J";
    return List.of(
        new Case("the probe's whole report, every call answered", report(opened()), true, ALL_WELL),
        new Case("a refused call", report(opened("call C_GetSlotInfo", "answer C_GetSlotInfo 0x0 CKR_OK",
            "call C_GetTokenInfo", "answer C_GetTokenInfo 0xe1 CKR_TOKEN_NOT_RECOGNIZED")), true,
            "asked=true description=SoftHSM slots=2 failed=C_GetTokenInfo answer=CKR_TOKEN_NOT_RECOGNIZED (0xe1)"
                + " unanswered=null load=null flags=-1"),
        new Case("the token's flags", report(opened("call C_GetSlotInfo", "answer C_GetSlotInfo 0x0 CKR_OK",
            "call C_GetTokenInfo", "answer C_GetTokenInfo 0x0 CKR_OK", "flags 0x60d", "call C_OpenSession",
            "answer C_OpenSession 0x0 CKR_OK", "module: flags 0x0")), true, ALL_WELL.replace("flags=-1", "flags=1549")),
        new Case("a call without answer when the probe was ended", report(opened("call C_GetSlotInfo")), false,
            ALL_WELL.replace("unanswered=null", "unanswered=C_GetSlotInfo")),
        new Case("a call without answer when the probe ended by itself", report(opened("call C_GetSlotInfo")), true,
            ALL_WELL),
        new Case("a module that cannot be loaded", report("call C_Initialize", "load libfoo.so: cannot open shared object"),
            true, "asked=true description=null slots=-1 failed=null answer=null unanswered=null"
                + " load=libfoo.so: cannot open shared object flags=-1"),
        new Case("no wrapper in this JDK", report("unavailable java.lang.ClassNotFoundException: sun.security.pkcs11.wrapper.PKCS11"),
            true, "asked=false description=null slots=-1 failed=null answer=null unanswered=null load=null flags=-1"),
        new Case("lines ended as println ends them on Windows", report(opened()).replace("\n", "\r\n"), true, ALL_WELL),
        new Case("the module's lines that look like the probe's, without its mark",
            report("call C_Initialize", "module: answer C_Initialize 0x30 CKR_DEVICE_ERROR", "module: load no such module",
                "module: unavailable gone", "module: slots 0", "module: description Evil",
                "module: 0000000000000000 answer C_Initialize 0x30 CKR_DEVICE_ERROR",
                "module: " + MARK + "answer C_Initialize 0x30 CKR_DEVICE_ERROR",
                "answer C_Initialize 0x0 CKR_OK", "call C_GetInfo", "answer C_GetInfo 0x0 CKR_OK", "description SoftHSM",
                "call C_GetSlotList", "answer C_GetSlotList 0x0 CKR_OK", "slots 2", "module: call C_Hang"),
            false, ALL_WELL),
        new Case("much of the module's own output, in long lines and short",
            "module log\n" + chatter + "\n" + report(opened()) + chatter, true, ALL_WELL),
        new Case("the mark on a line longer than any of the probe's", report(opened()) + probe("slots 7" + " ".repeat(5000)),
            true, ALL_WELL),
        new Case("control characters in the module's texts",
            report("call C_Initialize", "answer C_Initialize 0x0 CKR_OK", "call C_GetInfo", "answer C_GetInfo 0x0 CKR_OK",
                "description Soft" + escape + "HSM", "call C_GetSlotList", "answer C_GetSlotList 0x5 CKR_" + escape),
            true, "asked=true description=Soft?]0;owned??[2JHSM slots=-1 failed=C_GetSlotList answer=CKR_?]0;owned??[2J (0x5)"
                + " unanswered=null load=null flags=-1"),
        new Case("a text longer than a message shows", report(opened()).replace("description SoftHSM",
            "description " + "d".repeat(1000)), true, ALL_WELL.replace("SoftHSM", "d".repeat(300) + "...")),
        new Case("missing and malformed fields",
            report("call", "call C_Initialize", "answer", "answer C_Initialize", "answer C_Initialize 0x30",
                "answer C_Initialize 30 CKR_DEVICE_ERROR", "answer C_Initialize 0xzz CKR_DEVICE_ERROR",
                "answer C_Initialize 0x1ffffffffffffffff CKR_DEVICE_ERROR", "slots", "slots many", "slots 99999999999",
                "flags", "flags 0xq", "flags 60d",
                "description", "", "load"),
            false, "asked=true description=null slots=-1 failed=null answer=null unanswered=C_Initialize load=null flags=-1"),
        new Case("an empty report", "", true,
            "asked=false description=null slots=-1 failed=null answer=null unanswered=null load=null flags=-1"),
        new Case("a byte that is not UTF-8", report(opened()).replace("SoftHSM", "Soft\u00ffHSM"), true,
            ALL_WELL.replace("SoftHSM", "Soft\ufffdHSM"), true));
  }

  @Test
  void theReportIsReadFromTheProbesMarkedLinesAlone() {
    List<String> wrong = new ArrayList<>();
    for (Case c : cases()) {
      ModuleDiagnosis d = ModuleDiagnosis.read(new ByteArrayInputStream(c.bytes()), MARK, c.ended());
      if (!fields(d).equals(c.fields())) wrong.add(c.name() + ":\n  expected " + c.fields() + "\n  got      " + fields(d));
    }
    assertEquals(List.of(), wrong);
  }

  @Test
  void theExplanationNamesTheCallTheAnswerAndWhatToCheck() {
    ModuleDiagnosis refused = ModuleDiagnosis.read(new ByteArrayInputStream(report(opened(
        "call C_OpenSession", "answer C_OpenSession 0x30 CKR_DEVICE_ERROR")).getBytes(StandardCharsets.UTF_8)), MARK, true);
    assertEquals("the module 'SoftHSM' answered C_OpenSession with CKR_DEVICE_ERROR (0x30); check the token driver's"
        + " installation and configuration and the device; for a module that reaches its token over the network"
        + " (such as p11-kit's client), that its server runs and can be reached", refused.explain(refused.named()));
  }

  /**
   * The module on the library path (tests/java/native/chatty_module.cpp) writes more than a pipe
   * holds before it refuses to start: the report is read while the probe runs, so the probe is not
   * stalled until the time-out, and its answer is read after the log.
   */
  @Test
  void aModuleThatWritesMuchDoesNotStallTheProbe() {
    long started = System.nanoTime();
    ModuleDiagnosis d = ModuleDiagnosis.of(null, null);
    long seconds = TimeUnit.NANOSECONDS.toSeconds(System.nanoTime() - started);
    assertEquals("asked=true description=null slots=-1 failed=C_Initialize answer=CKR_GENERAL_ERROR (0x5)"
        + " unanswered=null load=null flags=-1", fields(d));
    assertTrue(seconds < ModuleDiagnosis.TIMEOUT_SECONDS, "the probe was ended by the time-out, after " + seconds + " s");
  }
}
