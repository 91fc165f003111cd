package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.cert.X509Certificate;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The virtual smart card of tests/fixture/virtual-card.sh, from inside its namespaces: its PIN,
 * label and certificates, its own try counter (which the card's process keeps in a file), and the
 * script's commands that take the card out, put it back and unblock its PIN with the PUK.
 */
final class VirtualCard {
  static final String PIN = Fixture.settingOrSkip("KELVANE_TEST_PIN");
  static final String LABEL = Fixture.settingOrSkip("KELVANE_TEST_LABEL");
  static final List<X509Certificate> CERTIFICATES = List.of(certificate("KELVANE_CERT0"), certificate("KELVANE_CERT1"));
  /** A PIN the card refuses: digits, of a length OpenSC sends on. */
  static final String WRONG_PIN = PIN.equals("9999") ? "8888" : "9999";
  static final int PIN_TRIES = 3;

  private static final Path SCRIPT = Path.of(Fixture.settingOrSkip("KELVANE_CARD_SCRIPT"));
  private static final String DIR = Fixture.settingOrSkip("KELVANE_CARD_DIR");
  private static final Path STATE = Path.of(Fixture.settingOrSkip("KELVANE_CARD_STATE"));
  private static final Pattern PIN_TRIES_LINE = Pattern.compile("(?m)^pin_tries_left (\\d+)$");

  /**
   * OpenSC's PC/SC stack sets SIGPIPE to be ignored, and a JVM under -Xcheck:jni then prints a note
   * on its signal handlers at a moment of its own, in the middle of the tool's output. With the
   * JDK's jsig library loaded first, as that note advises, the JVM keeps its handler: JDK 17 says
   * nothing, later JDKs print one line on standard error when the handler is set, {@link
   * #JSIG_WARNING}.
   */
  private static final Map<String, String> TOOL_ENV =
      Map.of("LD_PRELOAD", Path.of(System.getProperty("java.home"), "lib", "libjsig.so").toString());
  private static final String JSIG_WARNING = "OpenJDK VM warning: the use of signal() and sigset() for signal"
      + " chaining was deprecated in version 16.0 and will be removed in a future release. Use sigaction() instead.\n";

  private VirtualCard() {}

  /** The tool in a child JVM, as {@link ToolRun#tool}, with the jsig library. */
  static ChildJvm.Result tool(String... args) {
    return tool(Map.of(), args);
  }

  static ChildJvm.Result tool(Map<String, String> env, String... args) {
    Map<String, String> all = new HashMap<>(TOOL_ENV);
    all.putAll(env);
    return ToolRun.tool(all, args);
  }

  /** What the tool wrote on standard error, without the later JDKs' line on signal chaining. */
  static String stderrOf(ChildJvm.Result run) {
    return run.stderr.replace(JSIG_WARNING, "");
  }

  private static X509Certificate certificate(String setting) {
    return Fixture.certificate(Fixture.fileSetting(setting), setting);
  }

  /** The PIN tries the card has left, as the card itself counts them. */
  static int pinTriesLeft() {
    try {
      Matcher line = PIN_TRIES_LINE.matcher(Files.readString(STATE));
      assertTrue(line.find(), "no pin_tries_left line in " + STATE);
      return Integer.parseInt(line.group(1));
    } catch (IOException e) {
      throw new AssertionError("cannot read the card's counters in " + STATE, e);
    }
  }

  /** Stops the card's process and returns once the reader shows no card. */
  static void remove() {
    script("remove");
  }

  /** Starts the card's process again and returns once the reader shows the card. */
  static void insert() {
    script("insert");
  }

  /** RESET RETRY COUNTER with the PUK: the PIN has all its tries again. */
  static void unblock() {
    script("unblock");
    assertEquals(PIN_TRIES, pinTriesLeft(), "tries after the unblock");
  }

  private static void script(String action) {
    Tools.Run run = Tools.run(Path.of(DIR), "sh", SCRIPT.toString(), action, DIR);
    assertEquals(0, run.exitCode, action + ": " + run);
  }

  /** The slot ID the tool's list shows for the card's token. */
  static String slotFromList(String listing) {
    for (String block : listing.split("\n\n")) {
      if (block.contains("\n  label:         " + LABEL + "\n") || block.endsWith("\n  label:         " + LABEL)) {
        Matcher slot = Pattern.compile("^slot (\\d+)\n").matcher(block);
        assertTrue(slot.find(), block);
        return slot.group(1);
      }
    }
    throw new AssertionError("no slot with the card's label " + LABEL + " in:\n" + listing);
  }

  /** The index of the certificate among the card's two. */
  static int indexOf(X509Certificate certificate) {
    assertNotNull(certificate);
    int index = CERTIFICATES.indexOf(certificate);
    assertTrue(index >= 0, "not one of the card's certificates: " + certificate.getSubjectX500Principal());
    return index;
  }
}
