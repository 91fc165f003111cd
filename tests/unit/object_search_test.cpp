// Object search and key selection: the module's order is the key index, one
// handle per fetch, at most 20, every search ended; and the two-call CKA_ID read.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "module_rig.h"
#include "cryptoki/cryptoki_binding.h"

namespace {

using rig::BoundSlot;
using rig::Bytes;
using rig::printedBy;

// Tests elsewhere expect empty output, which a capture that sees nothing would also satisfy; this
// one shows that text from `printLine` does arrive. The code 0x12 is printed in hex, hence `12`
// and not 18, and the leading space and newline come from the format string.
TEST(StandardOutputCapture, SeesWhatTheLibraryPrints) {
  EXPECT_EQ(printedBy([] { printLine(" %s\n", rvName(0x12)); }), " Error code=12\n");
}

class ObjectSearch : public BoundSlot {
 protected:
  // Key i gets the single byte i as its ID, and the handles come back in the order of adding, so
  // `keys[i]` is the key expected at index i.
  std::vector<CK_OBJECT_HANDLE> addPrivateKeys(int count) {
    std::vector<CK_OBJECT_HANDLE> keys;
    for (int i = 0; i < count; ++i) keys.push_back(slot().addRsaPrivateKey({static_cast<unsigned char>(i)}));
    return keys;
  }
};

// Keys are picked by position in the module's answers, not by handle value,
// and objects outside the template do not count.
TEST_F(ObjectSearch, KeyIndexFollowsTheModulesOrder) {
  // The handles are set to run against the order of adding: 0x3000, 0x1000, then 0x2000. Sorting
  // by handle would put `second` at index 0, where the test wants `first`.
  fake::setNextObjectHandle(0x3000);
  const CK_OBJECT_HANDLE first = slot().addRsaPrivateKey({0x01});
  slot().addRsaPublicKey({0x01});
  fake::setNextObjectHandle(0x1000);
  const CK_OBJECT_HANDLE second = slot().addRsaPrivateKey({0x02});
  // Shares the class of the wanted keys but not the key type. If the search left out CKA_KEY_TYPE,
  // this key would take index 2 and push `third` to 3.
  slot().addObject({{CKA_CLASS, fake::ulongValue(CKO_PRIVATE_KEY)},
                    {CKA_KEY_TYPE, fake::ulongValue(CKK_EC)},
                    {CKA_PRIVATE, fake::boolValue(true)}});
  slot().addCertificate({0x02}, {0x30, 0x00});
  fake::setNextObjectHandle(0x2000);
  const CK_OBJECT_HANDLE third = slot().addRsaPrivateKey({0x03});
  // Logged in because PKCS#11 shows private objects only to a logged-in user. The session is
  // opened once and serves all six cases below.
  const CK_SESSION_HANDLE session = openSession(true);

  struct Case {
    jint index;
    CK_OBJECT_HANDLE key;  // 0: names no key
  };
  // Three keys match, so 3 is the first index past the end. The negative values check that an
  // index converted to an unsigned type still names no key.
  const Case cases[] = {{0, first}, {1, second}, {2, third}, {3, 0}, {-1, 0}, {INT_MIN, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    fake::clearLog();
    jbyteArray signature = nullptr;
    const std::string printed = printedBy([&] {
      signature = Java_qorvex_Token_sign(jni.env(), nullptr, 0, rig::javaInt(session), jni.byteArray({1, 2}), c.index);
    });
    // Holds for the out-of-range indexes too: they still cost one complete search, and that search
    // is ended.
    EXPECT_EQ(fake::callCount(fake::Call::FindObjectsInit), 1u);
    EXPECT_EQ(fake::callCount(fake::Call::FindObjectsFinal), 1u);
    const auto inits = fake::callsTo(fake::Call::SignInit);
    // An index without a key stops before C_SignInit: the caller gets null, with nothing printed.
    if (c.key == 0) {
      EXPECT_EQ(signature, nullptr);
      EXPECT_TRUE(inits.empty());
      EXPECT_EQ(printed, "");
    } else {
      EXPECT_NE(signature, nullptr);
      ASSERT_EQ(inits.size(), 1u);
      EXPECT_EQ(inits[0].object, c.key);
    }
  }
}

TEST_F(ObjectSearch, OnlyTheFirstTwentyOfTwentyFiveKeysAreFetched) {
  const std::vector<CK_OBJECT_HANDLE> keys = addPrivateKeys(25);
  const CK_SESSION_HANDLE session = openSession(true);

  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  // Index 19 is the last one reachable. `openSession` cleared the log, so the fetches counted
  // below belong to this call alone.
  ASSERT_EQ(selectRsaKey(session, CKO_PRIVATE_KEY, 19, &key), CKR_OK);
  EXPECT_EQ(key, keys[19]);
  const auto fetches = fake::callsTo(fake::Call::FindObjects);
  // The search stops at its capacity of 20 without a further fetch to learn whether more keys
  // exist.
  ASSERT_EQ(fetches.size(), 20u);
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    EXPECT_EQ(fetches[i].count, 1u) << "fetch " << i << " asked for more than one handle";
    EXPECT_EQ(fetches[i].handles, std::vector<CK_ULONG>{keys[i]});
  }
  EXPECT_EQ(fake::callNames().back(), "C_FindObjectsFinal");

  // Keys 20 to 24 are on the token but are never fetched, so they are answered like keys that do
  // not exist, and `key` keeps the value it had.
  for (jint index = 20; index < 25; ++index) {
    SCOPED_TRACE("index " + std::to_string(index));
    key = CK_INVALID_HANDLE;
    EXPECT_EQ(selectRsaKey(session, CKO_PRIVATE_KEY, static_cast<CK_ULONG>(index), &key), noSuchKey);
    EXPECT_EQ(key, CK_INVALID_HANDLE);
    // Drops the search made by `selectRsaKey` just above; otherwise the count of 20 fetches below
    // would be 40.
    fake::clearLog();
    jbyteArray signature = nullptr;
    const std::string printed = printedBy([&] {
      signature = Java_qorvex_Token_sign(jni.env(), nullptr, 0, rig::javaInt(session), jni.byteArray({1}), index);
    });
    EXPECT_EQ(signature, nullptr);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(fake::callCount(fake::Call::FindObjects), 20u);
    EXPECT_EQ(fake::callCount(fake::Call::SignInit), 0u);
  }
}

// However the search goes, it is ended, and only the handles the module gave
// are stored, in its order.
TEST_F(ObjectSearch, EverySearchEndsWithFindObjectsFinal) {
  struct Case {
    const char* name;
    int keys;
    std::function<void()> script;
    bool unknownSession;
    std::size_t stored;
    std::size_t fetches;
  };
  // Below the capacity, one extra fetch that yields nothing ends the search: 3 keys take 4
  // fetches, while 20 keys take exactly 20. A refused start does not skip the rest; one fetch is
  // still tried before the final call. In the midway case two fetches pass and the third fails,
  // leaving 2 handles stored.
  const Case cases[] = {
      {"no match", 0, nullptr, false, 0, 1},
      {"fewer than the capacity", 3, nullptr, false, 3, 4},
      {"exactly the capacity", 20, nullptr, false, 20, 20},
      {"start refused", 3, [] { fake::failCall(fake::Call::FindObjectsInit, CKR_FUNCTION_FAILED); }, false, 0, 1},
      {"fetch fails midway", 5, [] { fake::failCall(fake::Call::FindObjects, CKR_DEVICE_ERROR, fake::once, 2); },
       false, 2, 3},
      {"unknown session", 3, nullptr, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetModule();
    fake::Slot searched = slot();
    std::vector<CK_OBJECT_HANDLE> keys;
    for (int i = 0; i < c.keys; ++i) keys.push_back(searched.addRsaPublicKey({static_cast<unsigned char>(i)}));
    // Public keys are searched without a login. 0x7777 is a handle this test never opened, so the
    // calls run against a session the module does not know.
    CK_SESSION_HANDLE session = c.unknownSession ? CK_SESSION_HANDLE{0x7777} : openSession(false);
    if (c.script) c.script();
    fake::clearLog();

    // Fills the whole array beforehand, so that a write beyond the stored handles shows up in the
    // last loop.
    const CK_OBJECT_HANDLE unused = 0xBADBAD;
    std::vector<CK_OBJECT_HANDLE> handles(searchCapacity, unused);
    // Carries the capacity in and the number of stored handles out.
    CK_ULONG count = searchCapacity;
    const CK_RV rv = findRsaKeys(session, CKO_PUBLIC_KEY, handles.data(), &count);

    std::vector<std::string> expected{"C_FindObjectsInit"};
    expected.insert(expected.end(), c.fetches, "C_FindObjects");
    expected.push_back("C_FindObjectsFinal");
    EXPECT_EQ(fake::callNames(), expected);
    // Since the result comes from the last call, a refused start or fetch has to be read from the
    // smaller count.
    EXPECT_EQ(rv, fake::log().back().rv) << "the result is that of C_FindObjectsFinal";
    ASSERT_EQ(count, c.stored);
    for (std::size_t i = 0; i < searchCapacity; ++i) {
      EXPECT_EQ(handles[i], i < c.stored ? keys[i] : unused) << "handle " << i;
    }
  }
}

TEST_F(ObjectSearch, KeyTemplatesAreClassThenRsaKeyTypeAsUlongs) {
  slot().addRsaPrivateKey({0x07});
  slot().addRsaPublicKey({0x07});
  const CK_SESSION_HANDLE session = openSession(true);

  // Only the search matters here, so what `run` returns or produces is ignored.
  struct Case {
    const char* name;
    std::function<void()> run;
    CK_OBJECT_CLASS keyClass;
  };
  const Case cases[] = {
      {"sign searches private keys",
       [&] { Java_qorvex_Token_sign(jni.env(), nullptr, 0, rig::javaInt(session), jni.byteArray({1}), 0); },
       CKO_PRIVATE_KEY},
      {"decrypt searches private keys",
       [&] { Java_qorvex_Token_decrypt(jni.env(), nullptr, 0, rig::javaInt(session), jni.byteArray({1}), 0); },
       CKO_PRIVATE_KEY},
      {"getKeyId searches public keys",
       [&] {
         // Room enough for the one-byte ID 0x07, so the buffer size plays no part in this case.
         CK_BYTE id[8];
         CK_ULONG length = 0;
         getKeyId(session, id, sizeof id, &length, 0);
       },
       CKO_PUBLIC_KEY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::clearLog();
    c.run();
    const auto inits = fake::callsTo(fake::Call::FindObjectsInit);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].session, session);
    EXPECT_EQ(inits[0].count, 2u);
    ASSERT_EQ(inits[0].attributes.size(), 2u);
    EXPECT_EQ(inits[0].attributes[0].type, CKA_CLASS);
    // The length follows the platform's CK_ULONG, which is 4 bytes on Windows and 8 on 64-bit
    // Linux, so it is not written as a number.
    EXPECT_EQ(inits[0].attributes[0].length, sizeof(CK_ULONG));
    EXPECT_EQ(inits[0].attributes[0].value, fake::ulongValue(c.keyClass));
    EXPECT_EQ(inits[0].attributes[1].type, CKA_KEY_TYPE);
    EXPECT_EQ(inits[0].attributes[1].length, sizeof(CK_ULONG));
    EXPECT_EQ(inits[0].attributes[1].value, fake::ulongValue(CKK_RSA));
  }
}

// The CKA_ID of the n-th public key: length first, then the value, into a
// buffer of the caller's that nothing may overrun.
TEST_F(ObjectSearch, KeyIdIsReadInTwoCallsIntoTheCallersBuffer) {
  struct Case {
    const char* name;
    std::vector<Bytes> publicKeyIds;
    // Receives the handles because they are known only once the case's keys have been added.
    std::function<void(const std::vector<CK_OBJECT_HANDLE>& keys)> script;
    CK_ULONG index;
    CK_ULONG capacity;
    CK_RV rv;
    Bytes id;  // expected when rv is 0
    std::string printed;
    // Number of C_GetAttributeValue calls: 0 when no key was selected, 1 when the length answer
    // already settles the result, otherwise 2.
    std::size_t reads;
  };
  const Bytes five = {0x10, 0x20, 0x30, 0x40, 0x50};
  const Bytes hundred(100, 0x77);
  const auto none = [](const std::vector<CK_OBJECT_HANDLE>&) {};
  // An ID of 101 bytes is turned down after the length read, so its value is never requested,
  // while one of exactly 100 still fits. `fake::once, 1` lets the length read pass and refuses the
  // value read.
  const Case cases[] = {
      {"value after length", {five}, none, 0, 100, CKR_OK, five, "", 2},
      {"second public key", {five, {0x01, 0x02}}, none, 1, 100, CKR_OK, {0x01, 0x02}, "", 2},
      {"empty ID", {{}}, none, 0, 100, CKR_OK, {}, "", 2},
      {"ID as long as the buffer", {hundred}, none, 0, 100, CKR_OK, hundred, "", 2},
      {"length read refused", {five},
       [](const auto&) { fake::failCall(fake::Call::GetAttributeValue, 0x12); }, 0, 100, 0x12, {},
       " Error code=12\n", 1},
      {"value read refused", {five},
       [](const auto&) { fake::failCall(fake::Call::GetAttributeValue, 0x12, fake::once, 1); }, 0, 100, 0x12, {},
       " Error code=12\n", 2},
      {"refusal with a fixed name", {five},
       [](const auto&) { fake::failCall(fake::Call::GetAttributeValue, CKR_SESSION_HANDLE_INVALID); }, 0, 100,
       CKR_SESSION_HANDLE_INVALID, {}, " CKR_SESSION_HANDLE_INVALID\n", 1},
      {"ID longer than the buffer", {Bytes(101, 0x66)}, none, 0, 100, CKR_BUFFER_TOO_SMALL, {}, "", 1},
      {"module claims more than it was given", {five},
       [](const auto& keys) {
         // Only the value read claims 64 bytes; the length read still answers 5. Although 64 would
         // fit the 100-byte buffer, it exceeds the 5 the module was given, so the result is
         // CKR_BUFFER_TOO_SMALL.
         fake::reportAttributeLength(keys[0], CKA_ID, 64, fake::AttributeRead::values);
       },
       0, 100, CKR_BUFFER_TOO_SMALL, {}, "", 2},
      {"no public key", {}, none, 0, 100, noSuchKey, {}, "", 0},
      {"index past the last public key", {five}, none, 1, 100, noSuchKey, {}, "", 0},
  };
  // No ID in the cases contains this byte, so a changed guard byte means a write. The 32 bytes
  // beyond the stated capacity catch an overrun inside memory the test owns.
  constexpr unsigned char guard = 0xA5;
  constexpr CK_ULONG guardLength = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetModule();
    fake::Slot keySlot = slot();
    keySlot.addRsaPrivateKey({0x99});  // a private key never counts as a public one
    std::vector<CK_OBJECT_HANDLE> keys;
    for (const Bytes& id : c.publicKeyIds) keys.push_back(keySlot.addRsaPublicKey(id));
    const CK_SESSION_HANDLE session = openSession(false);
    c.script(keys);

    std::vector<CK_BYTE> buffer(c.capacity + guardLength, guard);
    // On failure the caller's length must stay as it was, even where the module has already
    // reported one, as with the 101-byte ID.
    const CK_ULONG untouched = 0xDEAD;
    CK_ULONG length = untouched;
    CK_RV rv = CKR_OK;
    const std::string printed = printedBy([&] { rv = getKeyId(session, buffer.data(), c.capacity, &length, c.index); });

    EXPECT_EQ(rv, c.rv);
    EXPECT_EQ(printed, c.printed);
    std::size_t written = 0;
    if (c.rv == CKR_OK) {
      // Must stop the test on a mismatch, because the next line uses `length` to form an iterator
      // into `buffer`.
      ASSERT_EQ(length, c.id.size());
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)), c.id);
      written = c.id.size();
    } else {
      EXPECT_EQ(length, untouched);
    }
    // After a failure `written` is still 0, so all 132 bytes must be untouched. After the
    // five-byte ID, bytes 5 to 131 must be.
    for (std::size_t i = written; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], guard) << "byte " << i << " of a " << c.capacity << "-byte buffer was written";
    }

    const auto reads = fake::callsTo(fake::Call::GetAttributeValue);
    ASSERT_EQ(reads.size(), c.reads);
    for (std::size_t i = 0; i < reads.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i + 1));
      // `at` is reached only when a read took place, so the cases whose index names no key do not
      // throw here.
      EXPECT_EQ(reads[i].object, keys.at(c.index));
      EXPECT_EQ(reads[i].count, 1u);
      ASSERT_EQ(reads[i].attributes.size(), 1u);
      EXPECT_EQ(reads[i].attributes[0].type, CKA_ID);
    }
    // The first read passes a null value pointer to ask for the length. The second passes a real
    // pointer even for the empty ID, where the length is 0.
    if (reads.size() == 2) {
      EXPECT_TRUE(reads[0].attributes[0].valueNull);
      EXPECT_EQ(reads[0].attributes[0].length, 0u);
      EXPECT_FALSE(reads[1].attributes[0].valueNull);
      EXPECT_EQ(reads[1].attributes[0].length, reads[0].attributes[0].answeredLength)
          << "the value read gets exactly the length the module reported";
    }
  }
}

}  // namespace
