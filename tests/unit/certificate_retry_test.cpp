// getCert's retry path, in a build of the library without the six-second wait
// (KELVANE_NO_RETRY_WAIT), so that every variant runs quickly. The wait itself
// is measured once, in certificate_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "module_rig.h"
#include "cryptoki/cryptoki_binding.h"
#include "token/token_native.h"

#ifndef KELVANE_NO_RETRY_WAIT
#error "these tests need the library objects built with KELVANE_NO_RETRY_WAIT"
#endif

namespace {

using rig::BoundSlot;
using rig::Bytes;
using rig::printedBy;
using Names = std::vector<std::string>;

// No test here parses these bytes; they are only compared one for one with what getCert hands
// back.
const Bytes der = {0x30, 0x03, 0x02, 0x01, 0x07};

class CertificateRetry : public BoundSlot {
 protected:
  void SetUp() override {
    BoundSlot::SetUp();
    // Kept apart from SetUp so that the loop in BothOpensRefusedCloseNothing can build the same
    // token again after each resetModule.
    arrange();
  }

  // A token with one key and its certificate, a login session on it, and one
  // on another slot.
  void arrange() {
    slot().addRsaPublicKey({0xA1});
    slot().addCertificate({0xA1}, der);
    other = fake::addSlot(slotId + 1);
    login = openSession(true);
    elsewhere = openSession(true, other.id());
  }

  // The slot comes first here, while the Java export takes the starting handle before the slot.
  // Both are jint, so a swapped pair would compile without complaint. The key index is fixed at 0,
  // the one key that arrange adds.
  jbyteArray getCert(jint slot, jint startingHandle, std::string* printed) {
    fake::clearLog();
    jni.clearCalls();
    jbyteArray result = nullptr;
    *printed = printedBy([&] { result = Java_qorvex_Token_getCert(jni.env(), nullptr, startingHandle, slot, 0); });
    return result;
  }

  fake::Slot other{0};
  CK_SESSION_HANDLE login = CK_INVALID_HANDLE;
  CK_SESSION_HANDLE elsewhere = CK_INVALID_HANDLE;
};

TEST_F(CertificateRetry, SecondOpenSucceeds) {
  // Only one open is refused, so the retry goes through; the refusal of both opens below has to
  // ask for times(2).
  fake::failCall(fake::Call::OpenSession, CKR_SESSION_COUNT);
  std::string printed;
  const auto start = std::chrono::steady_clock::now();
  jbyteArray result = getCert(slotId, 0, &printed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(certificateRetryWaitMillis))
      << "this build should not wait";

  ASSERT_NE(result, nullptr);
  EXPECT_EQ(jni.bytes(result), der);
  EXPECT_EQ(printed, "");
  const Names names = fake::callNames();
  // Guards the iterator arithmetic and back() below, which need at least that many names.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(Names(names.begin(), names.begin() + 3), (Names{"C_OpenSession", "C_CloseAllSessions", "C_OpenSession"}));
  EXPECT_EQ(names.back(), "C_CloseSession");
  const auto opens = fake::callsTo(fake::Call::OpenSession);
  ASSERT_EQ(opens.size(), 2u);
  for (const auto& open : opens) {
    EXPECT_EQ(open.slot, slotId);
    EXPECT_EQ(open.flags, CKF_SERIAL_SESSION);
    EXPECT_TRUE(open.applicationNull);
    EXPECT_TRUE(open.notifyNull);
  }
  EXPECT_EQ(fake::callsTo(fake::Call::CloseAllSessions).at(0).slot, slotId);
  const auto closes = fake::callsTo(fake::Call::CloseSession);
  ASSERT_EQ(closes.size(), 1u);
  // The refused first open gave no session, so the one close must name the handle from the second.
  EXPECT_EQ(closes[0].session, opens[1].session);

  // C_CloseAllSessions on the slot ended the caller's login as well. The single session left at
  // the end is the one on the other slot, which shows that getCert's own session is gone too.
  EXPECT_FALSE(fake::sessionOpen(login));
  EXPECT_FALSE(slot().loggedIn());
  EXPECT_TRUE(fake::sessionOpen(elsewhere));
  EXPECT_TRUE(other.loggedIn());
  EXPECT_EQ(fake::openSessionCount(), 1u);
}

// No session after the retry: null, and no C_CloseSession, not even of the
// handle that the first Java argument named.
TEST_F(CertificateRetry, BothOpensRefusedCloseNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    jint slot;
    CK_RV refusal;
  };
  const Case cases[] = {
      {"slot refuses sessions", [] { fake::failCall(fake::Call::OpenSession, CKR_SESSION_COUNT, fake::times(2)); },
       static_cast<jint>(slotId), CKR_SESSION_COUNT},
      {"token taken out", [&] { slot().removeToken(); }, static_cast<jint>(slotId), CKR_TOKEN_NOT_PRESENT},
      {"unknown slot", [] {}, 0x77, CKR_SLOT_ID_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetModule();
    arrange();
    // Runs after the fixture's arrange, because it spoils a token that must already be there;
    // taking the token out first would leave nothing to add keys to.
    c.arrange();
    std::string printed;
    // The starting handle names a live session, so a stray C_CloseSession would really end it and
    // be caught by the sessionOpen check below.
    EXPECT_EQ(getCert(c.slot, rig::javaInt(elsewhere), &printed), nullptr);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(fake::callNames(), (Names{"C_OpenSession", "C_CloseAllSessions", "C_OpenSession"}));
    for (const auto& open : fake::callsTo(fake::Call::OpenSession)) {
      EXPECT_EQ(open.rv, c.refusal);
      EXPECT_EQ(open.slot, static_cast<CK_SLOT_ID>(c.slot));
    }
    EXPECT_TRUE(fake::sessionOpen(elsewhere));
    // With no session there is nothing to return, so not even an empty Java array may be created.
    EXPECT_TRUE(jni.calls().empty());
  }
}

}  // namespace
