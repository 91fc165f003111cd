package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import qorvex.Token;

/**
 * Unsigned 32-bit slot IDs and session handles crossing a real JVM's boundary, against the fake
 * module, which hands out values with the top bit set on request.
 */
class FakeModuleBoundaryTest {
  private static final long TOP_BIT_SLOT = 0x80000005L;
  private static final long TOP_BIT_SESSION = 0xFFFFFFF0L;
  private static final byte[] PIN = "1234".getBytes(StandardCharsets.US_ASCII);

  @BeforeAll
  static void bindFakeModule() {
    assertEquals(0, Token.initialize());
  }

  @BeforeEach
  void emptyModule() {
    FakeModule.reset();
  }

  @Test
  void noSlotGivesAnEmptyArray() {
    int[] slots = Token.getTokens();
    assertNotNull(slots);
    assertEquals(0, slots.length);
  }

  @Test
  void topBitSlotIdComesOutNegativeAndWorksWhenPassedBack() {
    FakeModule.addSlot(1, false);
    FakeModule.addSlot(TOP_BIT_SLOT, true);

    int[] slots = Token.getTokens();
    assertEquals(1, slots.length);
    assertTrue(slots[0] < 0, "a slot ID of 2^31 or more travels as a negative int");
    assertEquals(TOP_BIT_SLOT, Integer.toUnsignedLong(slots[0]));

    assertEquals(0, Token.isTokenPresent(0, slots[0]));
    assertEquals(-1, Token.isTokenPresent(0, 1));
    Token token = new Token();
    assertEquals(0, token.getTokenInfo(0, slots[0]));
    assertEquals(64, token.readerName.length());
    assertEquals("fake slot 80000005", token.readerName.trim());
    assertEquals("80000005", token.serialNumber.trim());
  }

  @Test
  void topBitSessionHandleComesBackPositiveAndServesSignAndLogout() {
    FakeModule.addSlot(TOP_BIT_SLOT, true);
    long key = FakeModule.addRsaPrivateKey(TOP_BIT_SLOT, new byte[] {1});
    FakeModule.setNextSessionHandle(TOP_BIT_SESSION);

    long handle = Token.login(0, (int) TOP_BIT_SLOT, PIN);
    assertEquals(TOP_BIT_SESSION, handle, "zero-extended, never negative");
    int session = (int) handle;

    byte[] data = "digest info".getBytes(StandardCharsets.US_ASCII);
    assertArrayEquals(FakeModule.expectedSignature(key, data), Token.sign(0, session, data, 0));

    assertEquals(0, Token.logout(0, session));
    assertFalse(FakeModule.sessionOpen(TOP_BIT_SESSION));
    assertEquals(-1, Token.logout(0, session), "a second logout finds no session to close");
  }

  @Test
  void wideSessionHandleServesSignAndLogoutThroughItsStandIn() {
    FakeModule.addSlot(7, true);
    long key = FakeModule.addRsaPrivateKey(7, new byte[] {1});
    FakeModule.handOutWideSessionHandles(true);

    long handle = Token.login(0, 7, PIN);
    assertTrue(handle > 0 && handle < 0xFFFFFFFFL, "a 32-bit stand-in, not -1: " + handle);
    assertFalse(FakeModule.sessionOpen(handle), "the stand-in is no handle of the module's");
    assertEquals(1, FakeModule.openSessionCount());
    int session = (int) handle;

    byte[] data = "digest info".getBytes(StandardCharsets.US_ASCII);
    assertArrayEquals(FakeModule.expectedSignature(key, data), Token.sign(0, session, data, 0));
    assertEquals(0, Token.logout(0, session));
    assertEquals(0, FakeModule.openSessionCount());
    assertEquals(-1, Token.logout(0, session), "the stand-in ended with its session");
    assertNull(Token.sign(0, session, data, 0));
  }

  @Test
  void refusedPinLeavesNoSessionOpen() {
    FakeModule.addSlot(7, true);
    assertEquals(-1, Token.login(0, 7, "0000".getBytes(StandardCharsets.US_ASCII)));
    assertEquals(0, FakeModule.openSessionCount());
  }
}
