// Session handles as Java carries them: handles that fit 32 bits go through as
// they are; wider ones (a module that hands out heap addresses) travel as
// stand-ins that sign, decrypt and logout turn back, until the session ends.
// Built with getCert's retry wait compiled out, for the close-every-session path.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "module_rig.h"
#include "token/token_native.h"

namespace {

using rig::javaInt;
using Names = std::vector<std::string>;

constexpr CK_SLOT_ID firstSlot = 7;
constexpr bool wideHandles = sizeof(CK_SESSION_HANDLE) > 4;

class StandIns : public rig::BoundModule {
 public:
  // A slot with one RSA private key; returns the key's handle.
  CK_OBJECT_HANDLE addKeySlot(CK_SLOT_ID slot) { return fake::addSlot(slot).addRsaPrivateKey({0x01}); }

  jlong login(CK_SLOT_ID slot, const char* pin = "1234") {
    rig::StdoutCapture out;
    const jlong value = Java_qorvex_Token_login(jni.env(), nullptr, 0, javaInt(slot), jni.byteArrayFromText(pin));
    out.stop();
    EXPECT_EQ(out.text(), "");
    return value;
  }

  // Signs with the value login gave; `reached` is the session the module's
  // first call of the sign got. Returns whether a signature came back.
  bool sign(jlong value, CK_SESSION_HANDLE* reached, std::string* printed = nullptr) {
    fake::clearLog();
    jbyteArray signature = nullptr;
    const std::string text = rig::printedBy([&] {
      signature = Java_qorvex_Token_sign(jni.env(), nullptr, 0, static_cast<jint>(value), jni.byteArrayFromText("d"), 0);
    });
    if (printed != nullptr) *printed = text;
    *reached = fake::log().empty() ? CK_INVALID_HANDLE : fake::log().front().session;
    return signature != nullptr;
  }

  JNIEnv* env() { return jni.env(); }

  jint logout(jlong value) {
    fake::clearLog();
    return Java_qorvex_Token_logout(jni.env(), nullptr, 0, static_cast<jint>(value));
  }
};

// What the module handed out and what Java got must be the same 32-bit value,
// and every later call must reach that very handle.
TEST_F(StandIns, HandlesThatFitGoThroughAsTheyAre) {
  const CK_SESSION_HANDLE cases[] = {1, 2, 0x7FFFFFFFUL, 0x80000001UL, 0xFFFFFFFEUL, 0xFFFFFFFFUL};
  for (const CK_SESSION_HANDLE handle : cases) {
    SCOPED_TRACE(handle);
    fake::reset();
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    const CK_OBJECT_HANDLE key = addKeySlot(firstSlot);
    fake::setNextSessionHandles({handle});
    fake::clearLog();

    const jlong value = login(firstSlot);
    EXPECT_EQ(value, static_cast<jlong>(static_cast<std::uint32_t>(handle)));
    EXPECT_EQ(fake::callNames(), (Names{"C_GetTokenInfo", "C_OpenSession", "C_Login"}));

    CK_SESSION_HANDLE reached = 0;
    EXPECT_TRUE(sign(value, &reached));
    EXPECT_EQ(reached, handle);
    EXPECT_EQ(fake::callsTo(fake::Call::SignInit).at(0).object, key);
    EXPECT_EQ(logout(value), 0);
    for (const auto& record : fake::log()) EXPECT_EQ(record.session, handle) << record.name;
    EXPECT_FALSE(fake::sessionOpen(handle));
  }
}

#if ULONG_MAX > 0xFFFFFFFFUL

// A stand-in is a value login may return: it fits 32 bits, is not
// CK_INVALID_HANDLE, and does not read as -1 once narrowed to an int.
void expectUsableStandIn(jlong value, CK_SESSION_HANDLE wide) {
  EXPECT_GT(value, 0);
  EXPECT_LE(value, jlong{0xFFFFFFFELL});
  EXPECT_NE(static_cast<CK_SESSION_HANDLE>(value), wide);
}

TEST_F(StandIns, WideHandleTravelsAsAStandInThroughSignDecryptAndLogout) {
  const CK_OBJECT_HANDLE key = addKeySlot(firstSlot);
  fake::handOutWideSessionHandles(true);
  fake::clearLog();

  const jlong value = login(firstSlot);
  ASSERT_NE(value, -1) << "a wide handle must not end the login";
  const CK_SESSION_HANDLE wide = fake::callsTo(fake::Call::OpenSession).at(0).session;
  ASSERT_GT(wide, CK_SESSION_HANDLE{0xFFFFFFFFUL});
  expectUsableStandIn(value, wide);
  EXPECT_EQ(fake::callsTo(fake::Call::Login).at(0).session, wide);
  EXPECT_EQ(fake::callCount(fake::Call::CloseSession), 0u);
  EXPECT_FALSE(fake::sessionOpen(static_cast<CK_SESSION_HANDLE>(value)));

  CK_SESSION_HANDLE reached = 0;
  ASSERT_TRUE(sign(value, &reached));
  EXPECT_EQ(reached, wide);
  EXPECT_EQ(fake::callsTo(fake::Call::SignInit).at(0).session, wide);

  const fake::Bytes plaintext = {'p', 'l', 'a', 'i', 'n'};
  jbyteArray ciphertext = jni.byteArray(fake::ciphertextFor(key, plaintext));
  fake::clearLog();
  jbyteArray decrypted = nullptr;
  EXPECT_EQ(rig::printedBy([&] {
              decrypted = Java_qorvex_Token_decrypt(jni.env(), nullptr, 0, static_cast<jint>(value), ciphertext, 0);
            }),
            "");
  ASSERT_NE(decrypted, nullptr);
  EXPECT_EQ(jni.bytes(decrypted), std::vector<std::uint8_t>(plaintext.begin(), plaintext.end()));
  EXPECT_EQ(fake::callsTo(fake::Call::Decrypt).at(0).session, wide);

  EXPECT_EQ(logout(value), 0);
  EXPECT_EQ(fake::callNames(), (Names{"C_Logout", "C_CloseSession"}));
  for (const auto& record : fake::log()) EXPECT_EQ(record.session, wide) << record.name;
  EXPECT_FALSE(fake::sessionOpen(wide));
}

TEST_F(StandIns, RefusedPinClosesTheWideSession) {
  addKeySlot(firstSlot);
  fake::handOutWideSessionHandles(true);
  fake::clearLog();
  EXPECT_EQ(login(firstSlot, "0000"), -1);
  const CK_SESSION_HANDLE wide = fake::callsTo(fake::Call::OpenSession).at(0).session;
  EXPECT_EQ(fake::callsTo(fake::Call::Login).at(0).session, wide);
  EXPECT_EQ(fake::callsTo(fake::Call::Login).at(0).rv, CKR_PIN_INCORRECT);
  EXPECT_EQ(fake::callsTo(fake::Call::CloseSession).at(0).session, wide);
  EXPECT_EQ(fake::openSessionCount(), 0u);
}

struct EndingCase {
  const char* name;
  // Ends the sessions of `slot` whose stand-in is `value`.
  std::function<void(StandIns&, CK_SLOT_ID slot, jlong value)> end;
};

// After its session ends, a stand-in is an unknown value: it reaches the
// module as it is (and the module refuses it) and never the session it stood
// for, even when the module hands the same wide handle to a new session. The
// other slot's stand-in is untouched.
TEST_F(StandIns, StandInEndsWithItsSession) {
  const EndingCase cases[] = {
      {"logout", [](StandIns& test, CK_SLOT_ID, jlong value) { EXPECT_EQ(test.logout(value), 0); }},
      {"getCert closing every session of the slot",
       [](StandIns& test, CK_SLOT_ID slot, jlong) {
         fake::failCall(fake::Call::OpenSession, CKR_SESSION_COUNT);
         fake::clearLog();
         rig::printedBy([&] { Java_qorvex_Token_getCert(test.env(), nullptr, 0, javaInt(slot), 0); });
         EXPECT_EQ(fake::callsTo(fake::Call::CloseAllSessions).at(0).slot, slot);
       }},
  };
  const CK_SLOT_ID otherSlot = firstSlot + 1;
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    addKeySlot(firstSlot);
    addKeySlot(otherSlot);
    fake::handOutWideSessionHandles(true);
    const jlong ending = login(firstSlot);
    const CK_SESSION_HANDLE endingWide = fake::slot(firstSlot).sessions().at(0);
    const jlong staying = login(otherSlot);
    const CK_SESSION_HANDLE stayingWide = fake::slot(otherSlot).sessions().at(0);
    ASSERT_NE(ending, -1);
    ASSERT_NE(staying, -1);
    ASSERT_NE(ending, staying);

    c.end(*this, firstSlot, ending);
    EXPECT_FALSE(fake::sessionOpen(endingWide));

    CK_SESSION_HANDLE reached = 0;
    std::string printed;
    EXPECT_FALSE(sign(ending, &reached, &printed));
    EXPECT_EQ(reached, static_cast<CK_SESSION_HANDLE>(ending));
    EXPECT_EQ(fake::log().front().rv, CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(logout(ending), -1);
    EXPECT_EQ(fake::callsTo(fake::Call::CloseSession).at(0).session, static_cast<CK_SESSION_HANDLE>(ending));

    EXPECT_TRUE(sign(staying, &reached));
    EXPECT_EQ(reached, stayingWide);

    // The module gives the freed address to the slot's next session.
    fake::setNextSessionHandles({endingWide});
    const jlong renewed = login(firstSlot);
    ASSERT_NE(renewed, -1);
    ASSERT_EQ(fake::slot(firstSlot).sessions(), std::vector<CK_SESSION_HANDLE>{endingWide});
    EXPECT_FALSE(sign(ending, &reached));
    EXPECT_NE(reached, endingWide);
    EXPECT_TRUE(sign(renewed, &reached));
    EXPECT_EQ(reached, endingWide);

    EXPECT_EQ(logout(renewed), 0);
    EXPECT_EQ(logout(staying), 0);
    EXPECT_EQ(fake::openSessionCount(), 0u);
  }
}

// Stand-ins never name a session the module has: neither a session of 32
// bits the process holds, nor another stand-in's. A module that hands out a
// 32-bit handle equal to a live stand-in gets a stand-in for that one too.
TEST_F(StandIns, StandInsAvoidLiveSessionsAndEachOther) {
  constexpr CK_SLOT_ID narrowSlot = 3;
  fake::addSlot(narrowSlot);
  // Sessions of the process's own that fit, at both ends of the 32-bit range.
  std::vector<CK_SESSION_HANDLE> narrow;
  for (CK_SESSION_HANDLE h = 1; h <= 40; ++h) narrow.push_back(h);
  for (CK_SESSION_HANDLE h = 0xFFFFFFFEUL; h > 0xFFFFFFFEUL - 40; --h) narrow.push_back(h);
  fake::setNextSessionHandles(narrow);
  for (std::size_t i = 0; i < narrow.size(); ++i) {
    CK_SESSION_HANDLE opened = CK_INVALID_HANDLE;
    ASSERT_EQ(fake::functionList()->C_OpenSession(narrowSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &opened), CKR_OK);
  }

  fake::handOutWideSessionHandles(true);
  std::set<jlong> values;
  constexpr int wideLogins = 8;
  for (int i = 0; i < wideLogins; ++i) {
    const CK_SLOT_ID slot = firstSlot + static_cast<CK_SLOT_ID>(i);
    addKeySlot(slot);
    const jlong value = login(slot);
    ASSERT_NE(value, -1);
    expectUsableStandIn(value, fake::slot(slot).sessions().at(0));
    EXPECT_FALSE(fake::sessionOpen(static_cast<CK_SESSION_HANDLE>(value))) << value;
    values.insert(value);
  }
  EXPECT_EQ(values.size(), static_cast<std::size_t>(wideLogins));

  // A 32-bit handle equal to a live stand-in cannot go through as it is.
  const jlong taken = *values.begin();
  const CK_SLOT_ID clashSlot = firstSlot + wideLogins;
  addKeySlot(clashSlot);
  fake::setNextSessionHandles({static_cast<CK_SESSION_HANDLE>(taken)});
  const jlong clash = login(clashSlot);
  ASSERT_NE(clash, -1);
  EXPECT_EQ(fake::slot(clashSlot).sessions().at(0), static_cast<CK_SESSION_HANDLE>(taken));
  EXPECT_NE(clash, taken);
  CK_SESSION_HANDLE reached = 0;
  EXPECT_TRUE(sign(clash, &reached));
  EXPECT_EQ(reached, static_cast<CK_SESSION_HANDLE>(taken));
  EXPECT_TRUE(sign(taken, &reached));
  EXPECT_NE(reached, static_cast<CK_SESSION_HANDLE>(taken));
  EXPECT_GT(reached, CK_SESSION_HANDLE{0xFFFFFFFFUL});
}

// A process that never logs out must not make the table grow: once every
// stand-in is taken by a session the module still has, a login closes its
// wide session again and fails before the PIN is read. A stand-in whose
// session the module has ended (the token taken out) is taken back then.
TEST_F(StandIns, FullTableEndsTheLoginBeforeThePin) {
  fake::handOutWideSessionHandles(true);
  std::vector<jlong> held;
  for (std::size_t i = 0; i < standInCapacity; ++i) {
    const CK_SLOT_ID slot = firstSlot + static_cast<CK_SLOT_ID>(i);
    addKeySlot(slot);
    held.push_back(login(slot));
    ASSERT_NE(held.back(), -1) << i;
  }
  const CK_SLOT_ID extra = firstSlot + standInCapacity;
  addKeySlot(extra);
  fake::clearLog();
  jni.clearCalls();
  EXPECT_EQ(login(extra), -1);
  EXPECT_EQ(fake::callCount(fake::Call::Login), 0u);
  EXPECT_TRUE(jni.calls().empty()) << jni.report();
  EXPECT_EQ(fake::slot(extra).sessionCount(), 0u);
  EXPECT_EQ(fake::callsTo(fake::Call::CloseSession).size(), 1u);

  EXPECT_EQ(logout(held.front()), 0);
  const jlong afterLogout = login(extra);
  ASSERT_NE(afterLogout, -1);
  CK_SESSION_HANDLE reached = 0;
  EXPECT_TRUE(sign(afterLogout, &reached));
  EXPECT_EQ(reached, fake::slot(extra).sessions().at(0));

  // Full again; one token goes away with its session.
  const CK_SLOT_ID removed = firstSlot + 1;
  fake::slot(removed).removeToken();
  const CK_SLOT_ID another = extra + 1;
  addKeySlot(another);
  const jlong afterRemoval = login(another);
  ASSERT_NE(afterRemoval, -1);
  EXPECT_TRUE(sign(afterRemoval, &reached));
  EXPECT_EQ(reached, fake::slot(another).sessions().at(0));
  // The removed token's stand-in no longer leads anywhere but to the module as it is.
  EXPECT_FALSE(sign(held[1], &reached));
  EXPECT_EQ(reached, static_cast<CK_SESSION_HANDLE>(held[1]));
  for (std::size_t i = 2; i < held.size(); ++i) {
    EXPECT_TRUE(sign(held[i], &reached)) << i;
    EXPECT_EQ(logout(held[i]), 0) << i;
  }
  EXPECT_EQ(logout(afterLogout), 0);
  EXPECT_EQ(logout(afterRemoval), 0);
}

#endif

}  // namespace
