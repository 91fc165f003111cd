// getTokens, isTokenPresent and getTokenInfo against the fake module: which
// slots are listed, how slot IDs travel in Java ints, and the exact JNI calls
// that fill a Token object.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "module_rig.h"

namespace {

using fakejni::Fn;
using rig::javaInt;
using Names = std::vector<std::string>;

constexpr const char* stringSignature = "Ljava/lang/String;";
const char* const tokenFields[] = {"readerName", "manufacturer", "serialNumber", "label"};

// The text must not be longer than the width: the difference is unsigned, so a longer text would
// ask for an enormous run of blanks and the string constructor would throw. padded("Acme", 32)
// appends 28 blanks.
std::string padded(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); }

class SlotQueries : public rig::BoundModule {
 protected:
  // getTokens, with the checks every listing must pass: exactly one int[]
  // made and filled over its whole length, every C_GetSlotList asking for all
  // slots, and each list call given the count the call before reported.
  std::vector<jint> listTokens() {
    // Only the JNI record is cleared, so that indexes 0 and 1 below belong to this getTokens call.
    // The module log is left alone, and the listing checks below cover whatever C_GetSlotList
    // calls it already holds; a test that made some earlier must clear it first.
    jni.clearCalls();
    rig::StdoutCapture out;
    jintArray array = Java_qorvex_Token_getTokens(jni.env(), nullptr);
    // Stopping the capture before reading it also brings in text still sitting in stdout's buffer,
    // so an unflushed print is caught too.
    out.stop();
    EXPECT_EQ(out.text(), "");
    // An empty listing must still come back as an int[] of length 0. Null is recorded as a failure
    // here, because the empty vector returned next would otherwise satisfy the rows that expect no
    // tokens.
    if (array == nullptr) {
      ADD_FAILURE() << "getTokens returned null";
      return {};
    }
    const std::vector<jint> ids = jni.ints(array);
    const auto& calls = jni.calls();
    EXPECT_EQ(jni.callNames(), (Names{"NewIntArray", "SetIntArrayRegion"})) << jni.report();
    // The name check above does not stop the test when it fails, so the indexing needs its own
    // guard.
    if (calls.size() == 2) {
      EXPECT_EQ(calls[0].length, static_cast<jsize>(ids.size()));
      EXPECT_EQ(calls[1].target, array);
      EXPECT_EQ(calls[1].start, 0);
      EXPECT_EQ(calls[1].length, static_cast<jsize>(ids.size()));
    }
    const auto listings = fake::callsTo(fake::Call::GetSlotList);
    // A call with a null list only asks for the count; a call with a list must directly follow
    // such a query and pass its count. When the count has gone stale, the library therefore has to
    // ask for a new one before it passes a list again.
    for (std::size_t i = 0; i < listings.size(); ++i) {
      // Since all slots are requested, whether a slot holds a token has to be found out slot by
      // slot through C_GetSlotInfo.
      EXPECT_FALSE(listings[i].tokenPresent) << "call " << i;
      if (!listings[i].listNull) {
        // Without this branch, i - 1 would wrap around and index far outside the vector.
        if (i == 0) {
          ADD_FAILURE() << "the first C_GetSlotList call passed a list";
          continue;
        }
        EXPECT_TRUE(listings[i - 1].listNull) << "call " << i;
        EXPECT_EQ(listings[i].count, listings[i - 1].outputLength) << "call " << i;
      }
    }
    return ids;
  }
};

// The script runs on a freshly reset and initialized module, and the expected IDs are compared in
// order.
struct ListingCase {
  const char* name;
  std::function<void()> script;
  std::vector<jint> expected;
};

// Each row scripts the slots or a failure, then compares the whole listing. A failing
// C_GetSlotList gives an empty array, while a failing C_GetSlotInfo drops just the slot it was
// asked about.
TEST_F(SlotQueries, GetTokensListsTheSlotsHoldingATokenInModuleOrder) {
  std::vector<ListingCase> cases = {
      {"tokens in 2 and 5 of 1, 2, 5",
       [] {
         fake::addSlot(1, false);
         fake::addSlot(2);
         fake::addSlot(5);
       },
       {2, 5}},
      {"module order kept", [] {
         fake::addSlot(9);
         fake::addSlot(3);
       },
       {9, 3}},
      {"no slot", [] {}, {}},
      {"no slot holds a token",
       [] {
         fake::addSlot(1, false);
         fake::addSlot(4, false);
       },
       {}},
      {"12 slots",
       [] {
         for (CK_SLOT_ID id = 101; id <= 112; ++id) fake::addSlot(id);
       },
       {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112}},
      {"a slot appearing between the two C_GetSlotList calls",
       [] {
         fake::addSlot(1);
         // The hook runs just before the second call, after the count query has answered 1. The
         // list call then has room for one ID while two slots exist, so {1, 7} can only come from
         // a fresh count and a second list call.
         fake::beforeCall(fake::Call::GetSlotList, 2, [] { fake::addSlot(7); });
       },
       {1, 7}},
      {"C_GetSlotList failing",
       [] {
         fake::addSlot(1);
         fake::failCall(fake::Call::GetSlotList, CKR_DEVICE_ERROR);
       },
       {}},
      {"second C_GetSlotList failing",
       [] {
         fake::addSlot(1);
         // The last argument is the number of calls let through first: the count query succeeds
         // and the list call after it fails.
         fake::failCall(fake::Call::GetSlotList, CKR_DEVICE_ERROR, fake::once, 1);
       },
       {}},
      {"C_GetSlotInfo failing for one slot",
       [] {
         fake::addSlot(1);
         fake::addSlot(2);
         fake::addSlot(3);
         // One call is let through, so the failure hits slot 2, which is asked about second, and
         // slots 1 and 3 remain.
         fake::failCall(fake::Call::GetSlotInfo, CKR_DEVICE_ERROR, fake::once, 1);
       },
       {1, 3}},
      {"C_GetSlotInfo missing from the list",
       [] {
         fake::addSlot(1);
         fake::removeEntry(fake::Call::GetSlotInfo);
       },
       {}},
      {"slot IDs of 2^31 and more",
       [] {
         // As Java ints these are -2147483643 and -1: the 32 bits stay the same and only the sign
         // reading changes.
         fake::addSlot(0x80000005UL);
         fake::addSlot(0xFFFFFFFFUL);
       },
       {javaInt(0x80000005U), -1}},
  };
  // The row needs a CK_SLOT_ID wider than 32 bits. Cutting 0x100000002 down to its low half would
  // give 2, the ID of the other slot, and the listing would be {2, 2} instead of {2}.
  if constexpr (sizeof(CK_SLOT_ID) > 4) {
    // An ID that no Java int can carry could never be addressed again.
    cases.push_back({"slot ID above 32 bits",
                     [] {
                       fake::addSlot(static_cast<CK_SLOT_ID>(0x100000002ULL));
                       fake::addSlot(2);
                     },
                     {2}});
  }
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    // The reset also undoes the module's start, so it is started again directly through its
    // function list. The library keeps the list it bound earlier and needs no new initialize.
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    c.script();
    fake::clearLog();
    EXPECT_EQ(listTokens(), c.expected);
  }
}

TEST_F(SlotQueries, SlotsAppearingAtEveryListingEndTheRetriesAfterABoundedNumber) {
  fake::addSlot(1);
  // Count queries are the odd calls and list calls the even ones, so each list call up to the
  // hundredth finds one slot more than was just counted. The hooks reach far beyond the limit of
  // 20 checked below, so the listing cannot settle before the library gives up.
  for (unsigned call = 2; call <= 100; call += 2) {
    fake::beforeCall(fake::Call::GetSlotList, call, [call] { fake::addSlot(1000 + call); });
  }
  EXPECT_EQ(listTokens(), std::vector<jint>{});
  const std::size_t listings = fake::callCount(fake::Call::GetSlotList);
  // More than two calls proves at least one retry; at most 20 allows ten pairs of count and list.
  EXPECT_GT(listings, 2u);
  EXPECT_LE(listings, 20u);
  // Giving up comes before any slot is examined, so no partial list is used.
  EXPECT_EQ(fake::callCount(fake::Call::GetSlotInfo), 0u);
}

struct PresenceCase {
  const char* name;
  std::function<void()> script;
  jint slotId;
  jint expected;
};

// Every answer other than "token present" is -1, so an empty reader, an unknown slot and a module
// error look alike to the caller.
TEST_F(SlotQueries, IsTokenPresentAnswersZeroOnlyForASlotWithAToken) {
  const PresenceCase cases[] = {
      {"token present", [] { fake::addSlot(2); }, 2, 0},
      {"empty reader", [] { fake::addSlot(2, false); }, 2, -1},
      {"unknown slot", [] { fake::addSlot(2); }, 9, -1},
      {"C_GetSlotInfo failing",
       [] {
         fake::addSlot(2);
         fake::failCall(fake::Call::GetSlotInfo, CKR_DEVICE_ERROR);
       },
       2, -1},
      // Sign-extended, the ID would miss the slot where CK_ULONG is 64-bit.
      {"slot ID with the top bit set", [] { fake::addSlot(0xFFFFFFFEUL); }, -2, 0},
  };
  for (const PresenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    c.script();
    fake::clearLog();
    jni.clearCalls();
    EXPECT_EQ(Java_qorvex_Token_isTokenPresent(jni.env(), nullptr, 0x5a5a, c.slotId), c.expected);
    const auto asked = fake::callsTo(fake::Call::GetSlotInfo);
    EXPECT_EQ(fake::log().size(), 1u);
    ASSERT_EQ(asked.size(), 1u);
    // The step through 32 bits avoids sign extension: -2 becomes 0xFFFFFFFE, where a direct cast
    // to a 64-bit CK_SLOT_ID would give 0xFFFFFFFFFFFFFFFE.
    EXPECT_EQ(asked[0].slot, static_cast<CK_SLOT_ID>(static_cast<std::uint32_t>(c.slotId)));
    EXPECT_TRUE(jni.calls().empty()) << jni.report();
  }
}

struct TextCase {
  const char* name;
  std::function<void(fake::Slot&)> script;
  // readerName, manufacturer, serialNumber, label
  std::string expected[4];
};

// The order of tokenFields is part of the contract checked here: readerName comes from
// C_GetSlotInfo, the other three from C_GetTokenInfo.
TEST_F(SlotQueries, GetTokenInfoSetsTheFourFieldsWholeInJniOrder) {
  const TextCase cases[] = {
      {"short texts keep their trailing blanks",
       [](fake::Slot& slot) {
         slot.setDescription("Reader One").setManufacturer("Acme").setSerial("0042").setLabel("signing key");
       },
       {padded("Reader One", 64), padded("Acme", 32), padded("0042", 16), padded("signing key", 32)}},
      // Each field is followed in its record by bytes that are neither blank
      // nor zero: the slot's manufacturer, the token's manufacturer, model and flags.
      {"texts filling their fields",
       [](fake::Slot& slot) {
         // Each text ends in a character of its own, so losing the last byte shows as clearly as
         // reading one byte too many.
         slot.setDescription(std::string(63, 'r') + "R")
             .setLabel(std::string(31, 'l') + "L")
             .setManufacturer(std::string(31, 'm') + "M")
             .setSerial("0123456789ABCDEF");
       },
       {std::string(63, 'r') + "R", std::string(31, 'm') + "M", "0123456789ABCDEF", std::string(31, 'l') + "L"}},
      {"a zero byte ends a text",
       [](fake::Slot& slot) {
         // The explicit lengths carry the zero bytes into the strings; a plain literal would end
         // at the first one. "12\0" and "34" are separate literals because \034 would be read as a
         // single octal escape.
         slot.setDescription(std::string("Reader\0junk", 11))
             .setManufacturer(std::string("\0", 1))
             .setSerial(std::string("12\0" "34", 5))
             .setLabel(std::string("ab\0cd", 5));
       },
       {"Reader", "", "12", "ab"}},
      // UTF-8 goes to NewStringUTF as it is; a byte that starts no
      // character becomes U+FFFD (token_text_test.cpp has every kind).
      {"UTF-8 kept, a stray byte replaced",
       [](fake::Slot& slot) { slot.setLabel("\xc3\xa9t\xc3\xa9 \xe9"); },
       {padded("fake slot 4", 64), padded("kelvane fake", 32), padded("4", 16),
        "\xc3\xa9t\xc3\xa9 \xef\xbf\xbd" + std::string(25, ' ')}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    fake::Slot slot = fake::addSlot(4);
    c.script(slot);
    fake::clearLog();
    jni.clearCalls();
    jobject token = jni.newTokenObject();

    EXPECT_EQ(Java_qorvex_Token_getTokenInfo(jni.env(), token, 0x5a5a, 4), 0);

    const auto& calls = jni.calls();
    // One GetObjectClass, then three calls for each of the four fields: 1 + 3 * 4 = 13. The
    // assertion also protects the fixed indexes below.
    ASSERT_EQ(calls.size(), 13u) << jni.report();
    EXPECT_EQ(calls[0].fn, Fn::GetObjectClass);
    EXPECT_EQ(calls[0].target, token);
    for (int field = 0; field < 4; ++field) {
      SCOPED_TRACE(tokenFields[field]);
      // For serialNumber, field 2, the lookup, the new string and the store are calls 7, 8 and 9.
      const fakejni::Call& lookup = calls[static_cast<std::size_t>(1 + 3 * field)];
      const fakejni::Call& make = calls[static_cast<std::size_t>(2 + 3 * field)];
      const fakejni::Call& set = calls[static_cast<std::size_t>(3 + 3 * field)];
      EXPECT_EQ(lookup.fn, Fn::GetFieldID);
      EXPECT_EQ(lookup.target, calls[0].result);
      EXPECT_EQ(lookup.text, tokenFields[field]);
      EXPECT_EQ(lookup.signature, stringSignature);
      EXPECT_EQ(make.fn, Fn::NewStringUTF);
      // The made text can be longer than the record's field: in the stray byte row, seven label
      // bytes and 25 blanks fill 32 bytes, and the replacement turns one byte into three, giving
      // 34.
      EXPECT_EQ(make.text, c.expected[field]);
      EXPECT_EQ(set.fn, Fn::SetObjectField);
      EXPECT_EQ(set.target, token);
      EXPECT_EQ(set.text, tokenFields[field]);
      // The stored object must be the very string just made, not merely one with equal text.
      EXPECT_EQ(set.result, make.result);
      EXPECT_EQ(jni.fieldText(token, tokenFields[field]), c.expected[field]);
      EXPECT_EQ(jni.fieldWrites(token, tokenFields[field]), 1);
    }
    EXPECT_EQ(fake::callNames(), (Names{"C_GetSlotInfo", "C_GetTokenInfo"}));
    for (const auto& record : fake::log()) EXPECT_EQ(record.slot, 4u);
  }
}

struct InfoFailure {
  const char* name;
  std::function<void(fakejni::FakeJni&)> script;
  std::vector<std::string> lacking;  // fields the object's class does not have
  jint slotId;
  Names jniCalls;
  std::vector<std::string> setFields;  // fields written; the others stay untouched
};

TEST_F(SlotQueries, GetTokenInfoFailuresLeaveTheFieldsNotYetReached) {
  // The reader name is written before C_GetTokenInfo is called, so a failure of that second call
  // returns -1 with readerName already set.
  const Names readerOnly = {"GetObjectClass", "GetFieldID", "NewStringUTF", "SetObjectField"};
  const InfoFailure cases[] = {
      {"empty reader", [](fakejni::FakeJni&) { fake::addSlot(4, false); }, {}, 4, {}, {}},
      {"unknown slot", [](fakejni::FakeJni&) { fake::addSlot(4); }, {}, 5, {}, {}},
      {"C_GetSlotInfo failing",
       [](fakejni::FakeJni&) {
         fake::addSlot(4);
         fake::failCall(fake::Call::GetSlotInfo, CKR_DEVICE_ERROR);
       },
       {}, 4, {}, {}},
      {"C_GetTokenInfo failing after C_GetSlotInfo",
       [](fakejni::FakeJni&) {
         fake::addSlot(4);
         fake::failCall(fake::Call::GetTokenInfo, CKR_DEVICE_ERROR);
       },
       {}, 4, readerOnly, {"readerName"}},
      {"token taken out between the two module calls",
       [](fakejni::FakeJni&) {
         fake::Slot slot = fake::addSlot(4);
         // The slot is captured by value because the hook runs after this script has returned,
         // when a reference to the local would dangle.
         fake::beforeCall(fake::Call::GetTokenInfo, 1, [slot]() mutable { slot.removeToken(); });
       },
       {}, 4, readerOnly, {"readerName"}},
      {"class without serialNumber", [](fakejni::FakeJni&) { fake::addSlot(4); }, {"serialNumber"}, 4,
       {"GetObjectClass", "GetFieldID", "NewStringUTF", "SetObjectField", "GetFieldID", "NewStringUTF",
        "SetObjectField", "GetFieldID"},
       {"readerName", "manufacturer"}},
      {"class without readerName", [](fakejni::FakeJni&) { fake::addSlot(4); }, {"readerName"}, 4,
       {"GetObjectClass", "GetFieldID"}, {}},
      {"no class for the object",
       [](fakejni::FakeJni& env) {
         fake::addSlot(4);
         env.failCall(Fn::GetObjectClass);
       },
       {}, 4, {"GetObjectClass"}, {}},
      {"no string for the label",
       [](fakejni::FakeJni& env) {
         fake::addSlot(4);
         // Strings are made in field order, so the fourth is the label. The three earlier fields
         // stay written, and the expected calls end at the failed NewStringUTF with no store after
         // it.
         env.failCall(Fn::NewStringUTF, 4);
       },
       {}, 4,
       {"GetObjectClass", "GetFieldID", "NewStringUTF", "SetObjectField", "GetFieldID", "NewStringUTF",
        "SetObjectField", "GetFieldID", "NewStringUTF", "SetObjectField", "GetFieldID", "NewStringUTF"},
       {"readerName", "manufacturer", "serialNumber"}},
  };
  for (const InfoFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake environment for each row keeps a scripted JNI failure, and the problems it records,
    // from reaching the next row.
    fakejni::FakeJni local;
    fake::reset();
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    c.script(local);
    fake::clearLog();
    jobject token = local.newTokenObject(c.lacking);

    EXPECT_EQ(Java_qorvex_Token_getTokenInfo(local.env(), token, 0, c.slotId), -1);

    EXPECT_EQ(local.callNames(), c.jniCalls) << local.report();
    for (const char* field : tokenFields) {
      bool present = true;
      for (const std::string& name : c.lacking) present = present && name != field;
      // A field the class lacks has no writes to count, so it is skipped.
      if (!present) continue;
      bool set = false;
      for (const std::string& name : c.setFields) set = set || name == field;
      EXPECT_EQ(local.fieldWrites(token, field), set ? 1 : 0) << field;
    }
    EXPECT_TRUE(local.violations().empty()) << local.report();
    // A failed lookup must end the call; going on with its null ID would be counted here.
    EXPECT_EQ(local.count(fakejni::Problem::NullFieldId), 0);
    EXPECT_EQ(local.outstandingBorrows(), 0);
  }
}

// A slot ID of 2^31 or more leaves getTokens as a negative int and reaches the
// module unchanged through every export that takes it back.
TEST_F(SlotQueries, NegativeSlotIdsFromGetTokensWorkWhenPassedBack) {
  const CK_SLOT_ID high = 0x80000005UL;
  fake::addSlot(high).setDescription("high reader");
  fake::clearLog();

  const std::vector<jint> ids = listTokens();
  ASSERT_EQ(ids, std::vector<jint>{javaInt(0x80000005U)});
  const jint slotId = ids[0];
  EXPECT_LT(slotId, 0);

  EXPECT_EQ(Java_qorvex_Token_isTokenPresent(jni.env(), nullptr, 0, slotId), 0);
  jobject token = jni.newTokenObject();
  EXPECT_EQ(Java_qorvex_Token_getTokenInfo(jni.env(), token, 0, slotId), 0);
  EXPECT_EQ(jni.fieldText(token, "readerName"), padded("high reader", 64));
  const jlong session = Java_qorvex_Token_login(jni.env(), nullptr, 0, slotId, jni.byteArrayFromText("1234"));
  EXPECT_GT(session, 0);
  EXPECT_TRUE(fake::slot(high).loggedIn());

  std::size_t slotCalls = 0;
  // C_GetSlotList and calls that work on a session are left out, since they name no slot to
  // compare.
  for (const auto& record : fake::log()) {
    if (record.call == fake::Call::GetSlotInfo || record.call == fake::Call::GetTokenInfo ||
        record.call == fake::Call::OpenSession) {
      ++slotCalls;
      EXPECT_EQ(record.slot, high) << record.name;
    }
  }
  // getTokens asks about the single slot once, isTokenPresent once and getTokenInfo twice, which
  // leaves two slot calls for login.
  EXPECT_EQ(slotCalls, 6u) << testing::PrintToString(fake::callNames());
}

}  // namespace
