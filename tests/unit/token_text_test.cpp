// The texts getTokenInfo hands to NewStringUTF: a token's UTF-8 field turned
// into the modified UTF-8 a VM takes, byte for byte, through the fake JNIEnv
// (which also records any argument a VM would not take).
#include <gtest/gtest.h>

#include <string>

#include "module_rig.h"

namespace {

using S = std::string;

S blanks(std::size_t count) { return S(count, ' '); }
S repeated(const S& text, int times) {
  S out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

const S replacement = "\xef\xbf\xbd";  // U+FFFD
// U+1F511 (key) in UTF-8, and as the surrogate pair D83D DD11 in modified UTF-8.
const S keyUtf8 = "\xf0\x9f\x94\x91";
const S keyModified = "\xed\xa0\xbd\xed\xb4\x91";

class TokenText : public rig::BoundModule {
 protected:
  static constexpr CK_SLOT_ID slotId = 6;

  // The bytes of the NewStringUTF call of each field, in field order.
  std::vector<S> fieldTexts() {
    jni.clearCalls();
    jobject token = jni.newTokenObject();
    EXPECT_EQ(Java_qorvex_Token_getTokenInfo(jni.env(), token, 0, static_cast<jint>(slotId)), 0) << jni.report();
    const std::vector<S> made = jni.newStringUtfArguments();
    EXPECT_EQ(made.size(), 4u) << jni.report();
    EXPECT_EQ(jni.fieldText(token, "label"), made.size() == 4 ? made[3] : S()) << "the string set is the one made";
    return made;
  }
};

struct LabelCase {
  const char* name;
  S label;  // the 32-byte field: these bytes, then blanks
  S expected;
};

// The label field is followed in CK_TOKEN_INFO by manufacturerID, which here
// begins with bytes that would complete a cut sequence: a read past the
// label's end would show up as a whole character.
TEST_F(TokenText, EachLabelComesOutAsModifiedUtf8) {
  const S continuing = "\x94\x91\x91\x91 maker";
  const LabelCase cases[] = {
      {"ASCII", "signing key", "signing key" + blanks(21)},
      {"two-byte characters", "Gr\xc3\xbc\xc3\x9f" "e", "Gr\xc3\xbc\xc3\x9f" "e" + blanks(25)},
      {"three-byte characters", "\xe2\x82\xac 100 \xe9\x8d\xb5", "\xe2\x82\xac 100 \xe9\x8d\xb5" + blanks(21)},
      {"the edges of each length", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf" + blanks(22)},
      {"emoji as a surrogate pair", "key " + keyUtf8, "key " + keyModified + blanks(24)},
      {"U+10000 and U+10FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
       "\xed\xa0\x80\xed\xb0\x80\xed\xaf\xbf\xed\xbf\xbf" + blanks(24)},
      {"a field full of emoji", repeated(keyUtf8, 8), repeated(keyModified, 8)},
      {"four-byte sequence cut at the field's end", S(29, 'a') + "\xf0\x9f\x94", S(29, 'a') + replacement},
      {"three-byte sequence cut at the field's end", S(30, 'a') + "\xe2\x82", S(30, 'a') + replacement},
      {"lead byte last in the field", S(31, 'a') + "\xf0", S(31, 'a') + replacement},
      {"Latin-1 byte", "caf\xe9", "caf" + replacement + blanks(28)},
      {"stray continuation bytes", "a\x80\xbf" "b", "a" + replacement + replacement + "b" + blanks(28)},
      {"bytes that never occur", "\xc0\xc1\xf5\xff", repeated(replacement, 4) + blanks(28)},
      {"lead byte before ASCII", "\xc3(\xe2\x82)", replacement + "(" + replacement + ")" + blanks(27)},
      {"overlong U+0000 is not a zero", "a\xc0\x80" "b", "a" + replacement + replacement + "b" + blanks(28)},
      {"overlong three- and four-byte forms", "\xe0\x80\xaf\xf0\x8f\xbf\xbf",
       repeated(replacement, 7) + blanks(25)},
      {"surrogate in the input", "\xed\xa0\xbd\xed\xb4\x91", repeated(replacement, 6) + blanks(26)},
      {"above U+10FFFF", "\xf4\x90\x80\x80", repeated(replacement, 4) + blanks(28)},
      {"a field of invalid bytes only", S(32, '\xff'), repeated(replacement, 32)},
      {"a zero byte ends the text", S("ab\0", 3) + keyUtf8, "ab"},
      {"a zero byte inside a sequence", S("x\xe2\x82\0yz", 6), "x" + replacement},
      {"a zero byte first", S("\0label", 6), ""},
      {"all blanks", "", blanks(32)},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    fake::Slot slot = fake::addSlot(slotId);
    slot.setLabel(c.label).setManufacturer(continuing);
    const std::vector<S> made = fieldTexts();
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(made[3], c.expected);
    EXPECT_EQ(made[1], repeated(replacement, 4) + " maker" + blanks(22)) << "manufacturer";
  }
}

// The widest field, filled: the reader name of 64 bytes, followed in
// CK_SLOT_INFO by the slot's manufacturer.
TEST_F(TokenText, TheReaderNameIsConvertedOverItsWholeWidthAndNoFurther) {
  struct Case {
    const char* name;
    S description;
    S expected;
  };
  const Case cases[] = {
      {"64 invalid bytes", S(64, '\x80'), repeated(replacement, 64)},
      {"16 emoji", repeated(keyUtf8, 16), repeated(keyModified, 16)},
      {"cut at the end", S(62, 'r') + "\xe2\x82", S(62, 'r') + replacement},
      {"a short name with its blanks", "Reader \xc3\xa9", "Reader \xc3\xa9" + blanks(55)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    fake::Slot slot = fake::addSlot(slotId);
    slot.setDescription(c.description).setSlotManufacturer("\xac\xac\xac");
    const std::vector<S> made = fieldTexts();
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(made[0], c.expected);
  }
}

}  // namespace
