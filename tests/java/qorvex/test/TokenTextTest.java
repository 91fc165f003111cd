package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import qorvex.Token;

/**
 * Token labels as Java strings, from SoftHSM2 tokens whose labels hold UTF-8 text and bytes that
 * are not UTF-8 (the store of make-softhsm-text-tokens.sh): each character as itself, an emoji as
 * its surrogate pair, trailing blanks kept, and U+FFFD for what is not UTF-8.
 */
class TokenTextTest {
  @BeforeAll
  static void start() {
    assertEquals(0, Token.initialize(), "initialize");
  }

  @Test
  void eachLabelComesOutAsItsCharacters() {
    Object[][] cases = {
      // token, expected label text; the field's blanks after the given bytes follow it
      {"EMOJI", "Gr\u00fc\u00dfe \u20ac\uD83D\uDD11 test"},
      {"CUT", "A".repeat(29) + "\uFFFD"},
      {"INVALID", "caf\uFFFD \uFFFD"},
    };
    List<String> wrong = new ArrayList<>();
    for (Object[] c : cases) {
      String name = (String) c[0];
      int slot = Fixture.slotSetting("KELVANE_TEXT_" + name + "_SLOT");
      byte[] given = HexFormat.of().parseHex(Fixture.setting("KELVANE_TEXT_" + name + "_LABEL_HEX"));
      String expected = c[1] + " ".repeat(32 - given.length);
      byte[][] fields = SoftHsmProbe.tokenFields(Integer.toUnsignedLong(slot));
      assertNotNull(fields, name + ": C_GetTokenInfo");
      byte[] field = new byte[32];
      Arrays.fill(field, (byte) ' ');
      System.arraycopy(given, 0, field, 0, given.length);
      assertArrayEquals(field, fields[2], name + ": the module holds the label as given, padded with blanks");

      Token token = new Token();
      long result = token.getTokenInfo(0, slot);

      if (result != 0) wrong.add(name + ": getTokenInfo gave " + result);
      else if (!expected.equals(token.label)) wrong.add(name + ": label '" + token.label + "', expected '" + expected + "'");
    }
    assertEquals(List.of(), wrong);
  }
}
