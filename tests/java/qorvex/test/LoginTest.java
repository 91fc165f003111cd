package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import qorvex.Token;

/**
 * login and logout against SoftHSM2. SoftHSM2 logs the user in for the whole token, ends the
 * login with the token's last session, and numbers sessions so that the probe can list every
 * session open in this process: each case checks that none is left behind.
 */
@ExtendWith(SoftHsm.Started.class)
class LoginTest {
  private static final class Refused {
    final String name;
    final int slot;
    final byte[] pin;

    Refused(String name, int slot, byte[] pin) {
      this.name = name;
      this.slot = slot;
      this.pin = pin;
    }
  }

  private static byte[] ascii(String text) {
    return text.getBytes(StandardCharsets.US_ASCII);
  }

  private static int uninitialisedSlot() {
    long[] slots = SoftHsmProbe.slotList();
    assertNotNull(slots);
    for (long slot : slots) {
      if (slot != Integer.toUnsignedLong(SoftHsm.SLOT)) return (int) slot;
    }
    throw new AssertionError("SoftHSM2 lists no slot besides the token's: " + Arrays.toString(slots));
  }

  @Test
  void theGoodPinGivesAHandleAndLogoutClosesItOnce() {
    long handle = Token.login(0, SoftHsm.SLOT, SoftHsm.PIN);
    assertTrue(handle >= 0 && handle <= 0xFFFFFFFFL, "handle " + handle);
    assertEquals(SoftHsmProbe.RO_USER_FUNCTIONS, SoftHsmProbe.sessionState(handle), "the session's state");
    assertEquals(List.of(handle), SoftHsm.openSessions());

    assertEquals(0, Token.logout(0, (int) handle), "logout");
    assertEquals(-1, SoftHsmProbe.sessionState(handle), "the session after logout");
    assertEquals(-1, Token.logout(0, (int) handle), "a second logout of the same handle");
  }

  @Test
  void everyRefusedLoginGivesMinusOneAndLeavesNoSession() {
    byte[] pinWithZero = Arrays.copyOf(SoftHsm.PIN, SoftHsm.PIN.length + 1);
    List<Refused> cases =
        List.of(
            new Refused("wrong PIN", SoftHsm.SLOT, ascii("0000")),
            new Refused("empty PIN", SoftHsm.SLOT, new byte[0]),
            new Refused("the PIN without its last byte", SoftHsm.SLOT, Arrays.copyOf(SoftHsm.PIN, SoftHsm.PIN.length - 1)),
            // The array length is the PIN length: a zero byte is part of the PIN, not its end.
            new Refused("the PIN and a zero byte", SoftHsm.SLOT, pinWithZero),
            new Refused("null PIN", SoftHsm.SLOT, null),
            new Refused("unknown slot", SoftHsm.unknownSlot(), SoftHsm.PIN),
            new Refused("uninitialised token", uninitialisedSlot(), SoftHsm.PIN));
    List<String> wrong = new ArrayList<>();
    for (Refused refused : cases) {
      long result = Token.login(0, refused.slot, refused.pin);
      if (result != -1) wrong.add(refused.name + ": " + result);
      List<Long> open = SoftHsm.openSessions();
      if (!open.isEmpty()) {
        wrong.add(refused.name + ": sessions left open " + open);
        open.forEach(SoftHsmProbe::closeSession);
      }
    }
    assertEquals(List.of(), wrong);

    // None of them locked the token or left it logged in.
    int session = SoftHsm.login();
    assertEquals(0, Token.logout(0, session));
  }

  @Test
  void aSecondLoginWhileLoggedInGivesMinusOneAndLeavesTheFirstAlone() {
    int first = SoftHsm.login();
    try {
      assertEquals(-1, Token.login(0, SoftHsm.SLOT, SoftHsm.PIN), "second login, good PIN");
      assertEquals(-1, Token.login(0, SoftHsm.SLOT, ascii("0000")), "second login, wrong PIN");
      assertEquals(List.of(Integer.toUnsignedLong(first)), SoftHsm.openSessions(), "the refused sessions were closed");
      assertEquals(SoftHsmProbe.RO_USER_FUNCTIONS, SoftHsmProbe.sessionState(Integer.toUnsignedLong(first)));
      assertNotNull(Token.sign(0, first, DigestInfos.sha256(ascii("still logged in")), 0), "sign in the first");
    } finally {
      assertEquals(0, Token.logout(0, first));
    }
  }

  /**
   * The library never keeps a session that is not logged in, so the probe holds one: opened while
   * the user is logged in through a library session, it is logged out with that session's logout.
   */
  @Test
  void logoutOfASessionThatIsNotLoggedInClosesItAndGivesZero() {
    int loggedIn = SoftHsm.login();
    long other = SoftHsmProbe.openSession(Integer.toUnsignedLong(SoftHsm.SLOT));
    assertTrue(other >= 0, "the probe could not open a session");
    assertEquals(SoftHsmProbe.RO_USER_FUNCTIONS, SoftHsmProbe.sessionState(other), "logged in with the token");

    assertEquals(0, Token.logout(0, loggedIn));
    assertEquals(SoftHsmProbe.RO_PUBLIC_SESSION, SoftHsmProbe.sessionState(other), "after the token's logout");

    assertEquals(0, Token.logout(0, (int) other), "logout of the session that is not logged in");
    assertEquals(-1, SoftHsmProbe.sessionState(other), "that session after its logout");
  }
}
