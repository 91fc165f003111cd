package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.extension.ExtendWith;
import qorvex.Token;

/**
 * getTokens, isTokenPresent and getTokenInfo against SoftHSM2, compared with what the module
 * itself answers (through SoftHsmProbe). SoftHSM2 lists the fixture's token and one more slot,
 * uninitialised, that also has CKF_TOKEN_PRESENT set.
 */
@ExtendWith(SoftHsm.Started.class)
class SlotQueriesTest {
  private static final long CKF_TOKEN_PRESENT = 1;

  private static long[] moduleSlots() {
    long[] slots = SoftHsmProbe.slotList();
    assertNotNull(slots, "the module cannot list its slots");
    return slots;
  }

  private static boolean holdsToken(long slot) {
    long flags = SoftHsmProbe.slotFlags(slot);
    return flags != -1 && (flags & CKF_TOKEN_PRESENT) != 0;
  }

  @Test
  void getTokensListsTheSlotsHoldingATokenInTheModulesOrder() {
    List<Integer> expected = new ArrayList<>();
    for (long slot : moduleSlots()) {
      if (holdsToken(slot)) expected.add((int) slot);
    }
    assertTrue(expected.contains(SoftHsm.SLOT), "the module lists the fixture's slot " + expected);

    int[] tokens = Token.getTokens();

    assertNotNull(tokens);
    assertArrayEquals(expected.stream().mapToInt(Integer::intValue).toArray(), tokens);
  }

  @Test
  void isTokenPresentIsZeroForEachSlotWithATokenAndMinusOneOtherwise() {
    List<String> wrong = new ArrayList<>();
    long[] listed = moduleSlots();
    List<Long> slots = new ArrayList<>();
    for (long slot : listed) slots.add(slot);
    // Not listed by the module: C_GetSlotInfo refuses them.
    slots.add(Integer.toUnsignedLong(SoftHsm.unknownSlot()));
    if (!SoftHsm.contains(listed, 0x80000000L)) slots.add(0x80000000L);
    if (!SoftHsm.contains(listed, 0xFFFFFFFFL)) slots.add(0xFFFFFFFFL);

    for (long slot : slots) {
      int expected = holdsToken(slot) ? 0 : -1;
      int got = Token.isTokenPresent(0, (int) slot);
      if (got != expected) wrong.add("slot " + slot + ": " + got + ", expected " + expected);
    }
    assertEquals(List.of(), wrong);
    assertEquals(0, Token.isTokenPresent(0, SoftHsm.SLOT), "the fixture's slot");
  }

  private static String text(byte[] field) {
    for (byte b : field) {
      assertTrue(b >= 0x20 && b < 0x7f, "field not printable ASCII: " + new String(field, StandardCharsets.ISO_8859_1));
    }
    return new String(field, StandardCharsets.US_ASCII);
  }

  @Test
  void getTokenInfoCopiesTheModulesFieldsWholeForEverySlotWithAToken() {
    List<String> wrong = new ArrayList<>();
    for (long slot : moduleSlots()) {
      if (!holdsToken(slot)) continue;
      byte[] description = SoftHsmProbe.slotDescription(slot);
      byte[][] fields = SoftHsmProbe.tokenFields(slot);
      assertNotNull(description, "slot " + slot);
      assertNotNull(fields, "C_GetTokenInfo of slot " + slot);
      String[] expected = {text(description), text(fields[0]), text(fields[1]), text(fields[2])};

      Token token = new Token();
      long result = token.getTokenInfo(0, (int) slot);
      String[] got = {token.readerName, token.manufacturer, token.serialNumber, token.label};

      if (result != 0) wrong.add("slot " + slot + ": getTokenInfo gave " + result);
      String[] names = {"readerName", "manufacturer", "serialNumber", "label"};
      for (int i = 0; i < names.length; i++) {
        if (!expected[i].equals(got[i])) {
          wrong.add("slot " + slot + " " + names[i] + ": '" + got[i] + "', expected '" + expected[i] + "'");
        }
      }
    }
    assertEquals(List.of(), wrong);
  }

  @Test
  void theFixturesTokenKeepsTheTrailingBlanksOfEachField() {
    Token token = new Token();
    assertEquals(0, token.getTokenInfo(0, SoftHsm.SLOT));

    assertEquals(64, token.readerName.length(), "readerName '" + token.readerName + "'");
    assertEquals(32, token.manufacturer.length(), "manufacturer '" + token.manufacturer + "'");
    assertEquals(16, token.serialNumber.length(), "serialNumber '" + token.serialNumber + "'");
    assertEquals(SoftHsm.LABEL + " ".repeat(32 - SoftHsm.LABEL.length()), token.label);
    assertTrue(token.readerName.endsWith(" "), "SoftHSM2's description is shorter than 64: '" + token.readerName + "'");
  }

  @Test
  void getTokenInfoOfASlotTheModuleDoesNotKnowTouchesNoField() {
    Token token = new Token();
    token.readerName = "reader before";
    token.manufacturer = "manufacturer before";
    token.serialNumber = "serial before";
    token.label = "label before";

    long result = token.getTokenInfo(0, SoftHsm.unknownSlot());

    assertEquals(-1, result);
    assertEquals(
        List.of("reader before", "manufacturer before", "serial before", "label before"),
        List.of(token.readerName, token.manufacturer, token.serialNumber, token.label));
  }
}
