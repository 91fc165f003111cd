// getCert through the fake JNIEnv: which certificate comes back, the search and
// read templates, the failures after a successful open, and the session the
// call opens for itself, closed on every path.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "module_rig.h"
#include "cryptoki/cryptoki_binding.h"
#include "token/token_native.h"

namespace {

using rig::BoundSlot;
using rig::Bytes;
using rig::printedBy;
using Names = std::vector<std::string>;

const Bytes derA = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x01, 0xAA};
// Differs from derA in both length and content, eight bytes against seven, so returning the wrong
// certificate or cutting it to the wrong length shows up.
const Bytes derB = {0x30, 0x82, 0x01, 0x0b, 0x02, 0x02, 0xBB, 0xBB};

class Certificates : public BoundSlot {
 protected:
  // Runs getCert on a fresh log; the Java result, and what was printed.
  jbyteArray getCert(jint keyIndex, std::string* printed, jint slot = slotId, jint startingHandle = 0) {
    // Drops only the records. Objects, sessions and scripted failures set up by the test stay in
    // force, while calls made during its preparation are not counted.
    fake::clearLog();
    jni.clearCalls();
    jbyteArray result = nullptr;
    *printed = printedBy([&] { result = Java_qorvex_Token_getCert(jni.env(), nullptr, startingHandle, slot, keyIndex); });
    return result;
  }

  // The session the call opened was closed again, and nothing else was.
  void expectOwnSessionClosed() {
    const auto opens = fake::callsTo(fake::Call::OpenSession);
    // Exactly one open is demanded, so this helper suits only calls that succeed at the first
    // attempt; the retry path logs two opens and a C_CloseAllSessions. A failing ASSERT leaves
    // this helper only, and the calling test carries on.
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].rv, CKR_OK);
    EXPECT_EQ(opens[0].slot, slotId);
    EXPECT_EQ(opens[0].flags, CKF_SERIAL_SESSION);
    EXPECT_TRUE(opens[0].applicationNull);
    EXPECT_TRUE(opens[0].notifyNull);
    const auto closes = fake::callsTo(fake::Call::CloseSession);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].session, opens[0].session);
    EXPECT_EQ(fake::log().back().call, fake::Call::CloseSession) << "the session is closed last";
    EXPECT_EQ(fake::callCount(fake::Call::CloseAllSessions), 0u);
  }

  struct Outcome {
    // An engaged but empty value is not the same as nullopt: Bytes{} demands a real Java array of
    // length 0, nullopt demands null.
    std::optional<Bytes> certificate;  // nullopt: null
    std::string printed;
  };

  void expectOutcome(jint keyIndex, const Outcome& expected) {
    std::string printed;
    jbyteArray result = getCert(keyIndex, &printed);
    if (expected.certificate) {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(jni.bytes(result), *expected.certificate);
      // One array and one copy, even for an empty certificate, where the copy covers zero bytes.
      EXPECT_EQ(jni.callNames(), (Names{"NewByteArray", "SetByteArrayRegion"}));
    } else {
      EXPECT_EQ(result, nullptr);
      // Null must be decided before any Java array is created, so a failure leaves no JNI call
      // behind.
      EXPECT_TRUE(jni.calls().empty()) << jni.report();
    }
    EXPECT_EQ(printed, expected.printed);
    expectOwnSessionClosed();
  }
};

// The index counts RSA public keys; the certificate is the first object of
// class certificate with that key's CKA_ID, and both its reads go to it.
TEST_F(Certificates, TheCertificateSharingTheKeysIdComesBack) {
  struct Case {
    const char* name;
    // Builds the token; returns the certificate whose value must come back (0: none).
    std::function<CK_OBJECT_HANDLE(fake::Slot&)> arrange;
    jint index;
    std::optional<Bytes> certificate;
  };
  const Case cases[] = {
      {"key and certificate share an ID",
       [](fake::Slot& s) {
         s.addRsaPublicKey({0xA1});
         return s.addCertificate({0xA1}, derA);
       },
       0, derA},
      {"second public key",
       [](fake::Slot& s) {
         s.addRsaPublicKey({0xA1});
         // With keys A1 and B2 in that order, index 1 picks B2, and the certificate must follow
         // the key's ID rather than its own position.
         s.addRsaPublicKey({0xB2});
         s.addCertificate({0xA1}, derA);
         return s.addCertificate({0xB2}, derB);
       },
       1, derB},
      {"private keys do not count",
       [](fake::Slot& s) {
         // The private key is added first, so if it counted, index 0 would lead to A1 and derA
         // instead of B2 and derB.
         s.addRsaPrivateKey({0xA1});
         s.addCertificate({0xA1}, derA);
         s.addRsaPublicKey({0xB2});
         return s.addCertificate({0xB2}, derB);
       },
       0, derB},
      {"two certificates with the same ID give the first",
       [](fake::Slot& s) {
         s.addRsaPublicKey({0xA1});
         const CK_OBJECT_HANDLE first = s.addCertificate({0xA1}, derA);
         s.addCertificate({0xA1}, derB);
         return first;
       },
       0, derA},
      {"an object of another class with the ID is passed over",
       [](fake::Slot& s) {
         s.addRsaPublicKey({0xA1});
         // Added before the certificate and carrying derB, so a search by CKA_ID alone would find
         // this object first and return the wrong bytes.
         s.addObject({{CKA_CLASS, fake::ulongValue(CKO_DATA)}, {CKA_ID, {0xA1}}, {CKA_VALUE, derB}});
         return s.addCertificate({0xA1}, derA);
       },
       0, derA},
      {"ID as long as the buffer",
       [](fake::Slot& s) {
         // The upper edge of what is accepted: an ID of exactly keyIdCapacity bytes works, and one
         // byte more is refused in the last case of this table.
         s.addRsaPublicKey(Bytes(keyIdCapacity, 0x11));
         return s.addCertificate(Bytes(keyIdCapacity, 0x11), derA);
       },
       0, derA},
      {"empty CKA_VALUE gives an empty array",
       [](fake::Slot& s) {
         s.addRsaPublicKey({0xA1});
         return s.addCertificate({0xA1}, {});
       },
       0, Bytes{}},
      // The value read's length counts, not the larger one announced before it.
      {"value shorter than announced",
       [](fake::Slot& s) {
         s.addRsaPublicKey({0xA1});
         const CK_OBJECT_HANDLE certificate = s.addCertificate({0xA1}, derA);
         // Only the length read is told 64; the value read still answers 7, the size of derA. The
         // Java array must have 7 bytes, with no tail from the larger block.
         fake::reportAttributeLength(certificate, CKA_VALUE, 64, fake::AttributeRead::lengths);
         return certificate;
       },
       0, derA},
      {"key without a certificate",
       [](fake::Slot& s) {
         s.addRsaPublicKey({0xA1});
         // The key is found and its ID read, but no certificate carries A1, so returning whichever
         // certificate exists would be caught.
         s.addCertificate({0xA2}, derA);
         return CK_OBJECT_HANDLE{0};
       },
       0, std::nullopt},
      {"index past the last public key",
       [](fake::Slot& s) {
         s.addRsaPublicKey({0xA1});
         s.addCertificate({0xA1}, derA);
         return CK_OBJECT_HANDLE{0};
       },
       1, std::nullopt},
      {"negative index",
       [](fake::Slot& s) {
         s.addRsaPublicKey({0xA1});
         s.addCertificate({0xA1}, derA);
         return CK_OBJECT_HANDLE{0};
       },
       -1, std::nullopt},
      // Too long for the 100-byte buffer: refused before anything is copied.
      {"ID longer than the buffer",
       [](fake::Slot& s) {
         s.addRsaPublicKey(Bytes(keyIdCapacity + 1, 0x11));
         s.addCertificate(Bytes(keyIdCapacity + 1, 0x11), derA);
         return CK_OBJECT_HANDLE{0};
       },
       0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the objects and scripted lengths of the previous case, which would otherwise shift
    // the key index or distort the reads of this one.
    resetModule();
    const CK_OBJECT_HANDLE certificate = c.arrange(slot());
    expectOutcome(c.index, {c.certificate, ""});
    EXPECT_EQ(fake::openSessionCount(), 0u);
    // Cases expecting null stop at different points, so their number of reads varies and is not
    // checked. A successful call makes four: length and value for the key's ID, then the same pair
    // for the certificate.
    if (certificate != 0) {
      const auto reads = fake::callsTo(fake::Call::GetAttributeValue);
      ASSERT_EQ(reads.size(), 4u) << "two reads of the key's CKA_ID, two of the certificate";
      EXPECT_EQ(reads[2].object, certificate);
      EXPECT_EQ(reads[3].object, certificate);
    }
  }
}

TEST_F(Certificates, SearchAndReadTemplates) {
  // Three bytes, against seven in derA, so the two lengths in the read template cannot be mistaken
  // for each other.
  const Bytes id = {0x0A, 0x0B, 0x0C};
  slot().addRsaPublicKey(id);
  const CK_OBJECT_HANDLE certificate = slot().addCertificate(id, derA);

  std::string printed;
  ASSERT_NE(getCert(0, &printed), nullptr);
  // Each search is ended with C_FindObjectsFinal before any attribute is read or the next search
  // begins. PKCS #11 allows a session just one active search at a time, so a missing final call
  // would make the second C_FindObjectsInit fail.
  EXPECT_EQ(fake::callNames(),
            (Names{"C_OpenSession", "C_FindObjectsInit", "C_FindObjects", "C_FindObjects", "C_FindObjectsFinal",
                   "C_GetAttributeValue", "C_GetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
                   "C_FindObjects", "C_FindObjectsFinal", "C_GetAttributeValue", "C_GetAttributeValue",
                   "C_CloseSession"}));

  const auto searches = fake::callsTo(fake::Call::FindObjectsInit);
  ASSERT_EQ(searches.size(), 2u);
  // The first search looks for the public key; the second is the one for the certificate.
  const fake::CallRecord& search = searches[1];
  EXPECT_EQ(search.count, 2u);
  ASSERT_EQ(search.attributes.size(), 2u);
  EXPECT_EQ(search.attributes[0].type, CKA_CLASS);
  EXPECT_EQ(search.attributes[0].length, sizeof(CK_ULONG));
  EXPECT_EQ(search.attributes[0].value, fake::ulongValue(CKO_CERTIFICATE));
  EXPECT_EQ(search.attributes[1].type, CKA_ID);
  EXPECT_EQ(search.attributes[1].length, id.size());
  EXPECT_EQ(search.attributes[1].value, id);

  std::vector<fake::CallRecord> reads;
  for (const auto& read : fake::callsTo(fake::Call::GetAttributeValue)) {
    // The key's CKA_ID is read with the same function, so filtering by object leaves just the two
    // certificate reads.
    if (read.object == certificate) reads.push_back(read);
  }
  ASSERT_EQ(reads.size(), 2u);
  // These are the lengths the module answered to the first read, 3 for the ID and 7 for the value.
  // The loop below expects them as the block sizes of the second read.
  const CK_ULONG reported[] = {reads[0].attributes.at(0).answeredLength, reads[0].attributes.at(1).answeredLength};
  EXPECT_EQ(reported[0], id.size());
  EXPECT_EQ(reported[1], derA.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "length read" : "value read");
    EXPECT_EQ(reads[i].count, 2u);
    ASSERT_EQ(reads[i].attributes.size(), 2u);
    EXPECT_EQ(reads[i].attributes[0].type, CKA_ID);
    EXPECT_EQ(reads[i].attributes[1].type, CKA_VALUE);
    for (std::size_t a = 0; a < 2; ++a) {
      // The first read passes null pointers with length 0 to ask for sizes; the second passes real
      // blocks of 3 and 7 bytes. Swapping the two would leave the sizes unknown when the blocks
      // are made.
      EXPECT_EQ(reads[i].attributes[a].valueNull, i == 0);
      EXPECT_EQ(reads[i].attributes[a].length, i == 0 ? 0 : reported[a]) << "blocks of exactly the reported length";
    }
  }
}

// Whatever goes wrong once the session is open, Java gets null and the
// session is closed; only a refused read of the key's CKA_ID prints a line.
TEST_F(Certificates, FailuresAfterTheOpenGiveNullAndCloseTheSession) {
  struct Case {
    const char* name;
    // Gets both handles because the length and attribute scripts act on one object, while the
    // failCall scripts act on a call by its position and ignore them.
    std::function<void(CK_OBJECT_HANDLE key, CK_OBJECT_HANDLE certificate)> script;
    std::string printed;
  };
  using fake::AttributeRead;
  using fake::Call;
  // The last argument of failCall is how many calls pass before the refusal. Reads 0 and 1 fetch
  // the key's ID, 2 and 3 the certificate, so 2 hits the certificate's length read and 3 its value
  // read. For C_FindObjectsInit, 1 lets the key search through and refuses the certificate search.
  // The printed code is hexadecimal: 0x12 appears as 12.
  const Case cases[] = {
      {"key ID length read refused", [](auto, auto) { fake::failCall(Call::GetAttributeValue, 0x12); },
       " Error code=12\n"},
      {"key ID value read refused",
       [](auto, auto) { fake::failCall(Call::GetAttributeValue, 0x12, fake::once, 1); }, " Error code=12\n"},
      {"key ID claimed longer on the value read",
       [](CK_OBJECT_HANDLE key, auto) { fake::reportAttributeLength(key, CKA_ID, 200, AttributeRead::values); }, ""},
      {"certificate search refused", [](auto, auto) { fake::failCall(Call::FindObjectsInit, CKR_DEVICE_ERROR, fake::once, 1); },
       ""},
      {"certificate lengths read refused",
       [](auto, auto) { fake::failCall(Call::GetAttributeValue, CKR_DEVICE_ERROR, fake::once, 2); }, ""},
      {"certificate without CKA_VALUE",
       [](auto, CK_OBJECT_HANDLE certificate) { fake::removeAttribute(certificate, CKA_VALUE); }, ""},
      {"certificate value read refused",
       [](auto, auto) { fake::failCall(Call::GetAttributeValue, CKR_DEVICE_ERROR, fake::once, 3); }, ""},
      {"value claimed longer than its block",
       [](auto, CK_OBJECT_HANDLE certificate) {
         // One byte too many is enough: the block was made for 7 bytes and the module now claims
         // 8, so trusting the claim would read past the block's end.
         fake::reportAttributeLength(certificate, CKA_VALUE, static_cast<CK_ULONG>(derA.size() + 1),
                                     AttributeRead::values);
       },
       ""},
      {"value length no Java array could hold",
       [](auto, CK_OBJECT_HANDLE certificate) {
         // 0x80000000 is 2147483648, one more than the largest jint, 2147483647. It is announced
         // on the length read, so the call has to give up before a block of that size is asked
         // for.
         fake::reportAttributeLength(certificate, CKA_VALUE, CK_ULONG{0x80000000}, AttributeRead::lengths);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetModule();
    const CK_OBJECT_HANDLE key = slot().addRsaPublicKey({0xA1});
    const CK_OBJECT_HANDLE certificate = slot().addCertificate({0xA1}, derA);
    // Comes after both objects exist, since the scripts need their handles, and before
    // expectOutcome, which clears the log but leaves the scripts in place.
    c.script(key, certificate);
    expectOutcome(0, {std::nullopt, c.printed});
    EXPECT_EQ(fake::openSessionCount(), 0u);
  }
}

TEST_F(Certificates, RefusedCloseLeavesTheResultAlone) {
  slot().addRsaPublicKey({0xA1});
  slot().addCertificate({0xA1}, derA);
  // The certificate has already been read when the close is refused, so the result must stand and
  // nothing may be printed. expectOwnSessionClosed still holds because it checks that the close
  // was called, not what it answered.
  fake::failCall(fake::Call::CloseSession, CKR_DEVICE_ERROR);
  expectOutcome(0, {derA, ""});
}

// The first Java argument only seeds the handle: a session the caller holds
// on the slot is neither used nor closed when the first open succeeds.
TEST_F(Certificates, CallersLoginSessionSurvivesACallWithoutRetry) {
  slot().addRsaPublicKey({0xA1});
  slot().addCertificate({0xA1}, derA);
  const CK_SESSION_HANDLE login = openSession(true);

  std::string printed;
  // The live login handle goes in as the starting handle, so using it in place of the newly opened
  // session would show in the checks below.
  jbyteArray result = getCert(0, &printed, slotId, rig::javaInt(login));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(jni.bytes(result), derA);
  expectOwnSessionClosed();
  EXPECT_NE(fake::callsTo(fake::Call::OpenSession).at(0).session, login);
  EXPECT_TRUE(fake::sessionOpen(login));
  EXPECT_TRUE(slot().loggedIn());
  // The one session left is the caller's login; getCert's own has been closed.
  EXPECT_EQ(fake::openSessionCount(), 1u);
}

// The one test of the real wait; the rest of the retry path runs in a build
// without it (certificate_retry_test.cpp).
TEST_F(Certificates, RefusedOpenClosesTheSlotsSessionsAndRetriesAfterSixSeconds) {
#ifdef KELVANE_NO_RETRY_WAIT
  // GTEST_SKIP returns from the test, so nothing below runs in such a build, although it is still
  // compiled.
  GTEST_SKIP() << "library built with KELVANE_NO_RETRY_WAIT: there is no wait to measure";
#endif
  // Not needed by getCert, which counts public keys only. It is there for the signing at the end:
  // with a private key at index 0, a null signature comes from the dead session and not from an
  // empty token.
  slot().addRsaPrivateKey({0xA1});
  slot().addRsaPublicKey({0xA1});
  slot().addCertificate({0xA1}, derA);
  fake::Slot other = fake::addSlot(slotId + 1);
  const CK_SESSION_HANDLE login = openSession(true);
  // Opened without a login on another slot, to show that closing all sessions reaches only the
  // slot that refused.
  const CK_SESSION_HANDLE elsewhere = openSession(false, other.id());
  fake::failCall(fake::Call::OpenSession, CKR_SESSION_COUNT);

  std::string printed;
  const auto start = std::chrono::steady_clock::now();
  jbyteArray result = getCert(0, &printed);
  const auto waited = std::chrono::steady_clock::now() - start;

  ASSERT_NE(result, nullptr);
  EXPECT_EQ(jni.bytes(result), derA);
  EXPECT_EQ(printed, "");
  // Only a lower bound, so a slow machine cannot make the test fail. The clock brackets the whole
  // call, and the wait is by far its longest part.
  EXPECT_GE(waited, std::chrono::milliseconds(certificateRetryWaitMillis));
  const Names expectedStart = {"C_OpenSession", "C_CloseAllSessions", "C_OpenSession"};
  const Names names = fake::callNames();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(Names(names.begin(), names.begin() + 3), expectedStart);
  const auto opens = fake::callsTo(fake::Call::OpenSession);
  ASSERT_EQ(opens.size(), 2u);
  // Confirms that the first refusal came from the script above and not from some other fault in
  // the setup.
  EXPECT_TRUE(opens[0].injected);
  EXPECT_EQ(opens[1].rv, CKR_OK);
  EXPECT_EQ(opens[1].slot, slotId);
  EXPECT_EQ(fake::callsTo(fake::Call::CloseAllSessions).at(0).slot, slotId);
  EXPECT_EQ(fake::callsTo(fake::Call::CloseSession).at(0).session, opens[1].session);

  // The caller's login session on that slot is gone without notice; the
  // other slot's session is untouched.
  EXPECT_FALSE(fake::sessionOpen(login));
  // In PKCS #11 the login belongs to the token and ends with the application's last session on it,
  // so closing the sessions also logs the caller out.
  EXPECT_FALSE(slot().loggedIn());
  EXPECT_TRUE(fake::sessionOpen(elsewhere));

  // Signing with the dead handle finds no key: null, and nothing printed.
  jni.clearCalls();
  jbyteArray signature = nullptr;
  printed = printedBy(
      [&] { signature = Java_qorvex_Token_sign(jni.env(), nullptr, 0, rig::javaInt(login), jni.byteArray({1}), 0); });
  EXPECT_EQ(signature, nullptr);
  EXPECT_EQ(printed, "");
}

}  // namespace
