package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import qorvex.Token;

/**
 * A module that answers a repeated C_Initialize with CKR_OK and ends every session (the fake in
 * the p11-kit proxy's manner), from a fresh JVM each: a login on a slot without a token leaves the
 * held session, its login and later logins alone; an explicit second initialize starts the module
 * afresh, prints the report again and ends the sessions.
 */
class RepeatedStartTest {
  private static final byte[] PIN = "1234".getBytes(StandardCharsets.US_ASCII);
  private static final byte[] DATA = "digest info".getBytes(StandardCharsets.US_ASCII);
  private static final int TOKEN_SLOT = 1;
  private static final int EMPTY_SLOT = 2;

  /** Child main: the module started, then the steps; one line per step on stderr. */
  public static final class Steps {
    public static void main(String[] args) {
      List<String> lines = new ArrayList<>();
      lines.add("initialize " + Token.initialize());
      FakeModule.acceptRepeatedInitialize(true);
      FakeModule.addSlot(TOKEN_SLOT, true);
      FakeModule.addRsaPrivateKey(TOKEN_SLOT, new byte[] {1});
      FakeModule.addSlot(EMPTY_SLOT, false);

      long held = Token.login(0, TOKEN_SLOT, PIN);
      lines.add("login " + session(held));
      lines.add("sign " + signs(held));
      if (args[0].equals("empty-slot")) {
        lines.add("login on the empty slot " + Token.login(0, EMPTY_SLOT, PIN));
      } else {
        lines.add("initialize " + Token.initialize());
      }
      lines.add("held session open " + FakeModule.sessionOpen(held));
      lines.add("sign " + signs(held));
      lines.add("second login " + session(Token.login(0, TOKEN_SLOT, PIN)));
      lines.add("logout " + Token.logout(0, (int) held));
      long again = Token.login(0, TOKEN_SLOT, PIN);
      lines.add("login " + session(again));
      lines.add("sign " + signs(again));
      for (String line : lines) System.err.println(line);
    }

    private static String session(long login) {
      return login >= 0 ? "session" : Long.toString(login);
    }

    private static String signs(long session) {
      return Token.sign(0, (int) session, DATA, 0) != null ? "signature" : "null";
    }
  }

  private static final String REPORT_START = "cryptokiVersion\n";

  private static void check(String mode, int reports, String... expected) {
    ChildJvm.Result child = ChildJvm.run(Steps.class, mode);
    assertEquals(0, child.exitCode, child::toString);
    assertEquals(String.join("\n", expected) + "\n", child.stderr, child::toString);
    assertEquals(reports, child.stdout().split(REPORT_START, -1).length - 1, child::toString);
  }

  @Test
  void loginOnAnEmptySlotKeepsTheHeldSessionAndPrintsNothing() {
    check(
        "empty-slot",
        1,
        "initialize 0",
        "login session",
        "sign signature",
        "login on the empty slot -1",
        "held session open true",
        "sign signature",
        "second login -1",
        "logout 0",
        "login session",
        "sign signature");
  }

  @Test
  void explicitSecondInitializeStartsAfreshReportsAndEndsTheSessions() {
    check(
        "initialize",
        2,
        "initialize 0",
        "login session",
        "sign signature",
        "initialize 0",
        "held session open false",
        "sign null",
        "second login session",
        "logout -1",
        "login -1",
        "sign null");
  }
}
