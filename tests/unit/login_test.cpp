// login and logout against the fake module: the session and PIN that reach
// the module, when the PIN is borrowed and given back, the one recovery of a
// refused open, and what logout reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "module_rig.h"

namespace {

using fakejni::Fn;
using Names = std::vector<std::string>;

constexpr CK_SLOT_ID slotId = 4;

class Login : public rig::BoundModule {
 protected:
  // login on slot 4 with nothing printed; the fake JNIEnv's log shows this call only.
  jlong login(jbyteArray pin, jint slot = static_cast<jint>(slotId)) {
    jni.clearCalls();
    rig::StdoutCapture out;
    const jlong session = Java_qorvex_Token_login(jni.env(), nullptr, 0x1234, slot, pin);
    out.stop();
    EXPECT_EQ(out.text(), "");
    return session;
  }
};

struct PinCase {
  const char* name;
  std::string tokenPin;
  std::vector<std::uint8_t> javaPin;
  bool accepted;
};

TEST_F(Login, PinBytesReachTheModuleAsTheyAreInAReadOnlySession) {
  const PinCase cases[] = {
      {"right PIN", "1234", {'1', '2', '3', '4'}, true},
      {"bytes with a zero and the top bit", std::string("\0\xff" "7\x80", 4), {0x00, 0xff, '7', 0x80}, true},
      {"empty PIN", "", {}, true},
      {"empty PIN refused", "1234", {}, false},
      {"PIN one byte longer", "1234", {'1', '2', '3', '4', '5'}, false},
      {"wrong PIN", "1234", {'0', '0', '0', '0'}, false},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    fake::addSlot(slotId).setPin(c.tokenPin);
    int borrowsAtOpen = -1;
    int borrowedDuringLogin = -1;
    fake::beforeCall(fake::Call::OpenSession, 1, [&] { borrowsAtOpen = jni.borrowCount(); });
    fake::beforeCall(fake::Call::Login, 1, [&] { borrowedDuringLogin = jni.outstandingBorrows(); });
    fake::clearLog();
    const int borrowsBefore = jni.borrowCount();

    const jlong result = login(jni.byteArray(c.javaPin));

    Names expectedCalls = {"C_GetTokenInfo", "C_OpenSession", "C_Login"};
    if (!c.accepted) expectedCalls.push_back("C_CloseSession");
    ASSERT_EQ(fake::callNames(), expectedCalls);
    const fake::CallRecord open = fake::callsTo(fake::Call::OpenSession).at(0);
    EXPECT_EQ(open.slot, slotId);
    EXPECT_EQ(open.flags, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION));
    EXPECT_TRUE(open.applicationNull);
    EXPECT_TRUE(open.notifyNull);
    const fake::CallRecord logIn = fake::callsTo(fake::Call::Login).at(0);
    EXPECT_EQ(logIn.session, open.session);
    EXPECT_EQ(logIn.userType, static_cast<CK_USER_TYPE>(CKU_USER));
    EXPECT_EQ(logIn.pinLength, c.javaPin.size());
    EXPECT_EQ(logIn.pin, fake::Bytes(c.javaPin.begin(), c.javaPin.end()));

    // Borrowed once the session is open, and given back after C_Login.
    EXPECT_EQ(borrowsAtOpen, borrowsBefore);
    EXPECT_EQ(borrowedDuringLogin, 1);
    EXPECT_EQ(jni.callNames(), (Names{"GetByteArrayElements", "GetArrayLength", "ReleaseByteArrayElements"}));
    EXPECT_EQ(jni.calls().back().mode, 0);
    EXPECT_EQ(jni.outstandingBorrows(), 0);

    if (c.accepted) {
      EXPECT_EQ(result, static_cast<jlong>(open.session));
      EXPECT_TRUE(fake::sessionOpen(open.session));
      EXPECT_TRUE(fake::slot(slotId).loggedIn());
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(fake::callsTo(fake::Call::CloseSession).at(0).session, open.session);
      EXPECT_EQ(fake::openSessionCount(), 0u);
      EXPECT_FALSE(fake::slot(slotId).loggedIn());
    }
  }
}

TEST_F(Login, SecondLoginWhileLoggedInIsRefusedAndKeepsTheFirstSession) {
  fake::addSlot(slotId);
  const jlong first = login(jni.byteArrayFromText("1234"));
  ASSERT_GE(first, 0);
  fake::clearLog();
  EXPECT_EQ(login(jni.byteArrayFromText("1234")), -1);
  EXPECT_EQ(fake::callsTo(fake::Call::Login).at(0).rv, CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(fake::slot(slotId).sessions(), std::vector<CK_SESSION_HANDLE>{static_cast<CK_SESSION_HANDLE>(first)});
  EXPECT_TRUE(fake::slot(slotId).loggedIn());
}

// How the process's module came up before the login.
enum class Start {
  byInitialize,      // `initialize` returned 0
  elsewhere,         // `initialize` got CKR_CRYPTOKI_ALREADY_INITIALIZED: started by another part of the process
  never,             // every C_Initialize so far was refused
};

struct OpenCase {
  const char* name;
  Start start;
  std::function<void()> script;
  bool opened;
  Names moduleCalls;
  bool reportPrinted;
};

// A refused open is retried once, with no wait. Only while no C_Initialize of
// the process has succeeded does a fresh start come before the retry; the PIN
// is read only once a session is open.
TEST_F(Login, RefusedOpenIsRetriedOnceAndStartsTheModuleOnlyIfItNeverStarted) {
  const Names straight = {"C_GetTokenInfo", "C_OpenSession", "C_OpenSession"};
  const Names refusedStart = {"C_GetTokenInfo", "C_OpenSession", "C_GetFunctionList", "C_Initialize",
                              "C_OpenSession"};
  const Names freshStart = {"C_GetTokenInfo", "C_OpenSession", "C_GetFunctionList", "C_Initialize", "C_GetInfo",
                            "C_OpenSession"};
  const auto plus = [](Names names, const char* call) {
    names.push_back(call);
    return names;
  };
  const auto withSlot = [](std::function<void()> more) {
    return [more] {
      fake::addSlot(slotId);
      more();
    };
  };
  const OpenCase cases[] = {
      {"first open refused", Start::byInitialize,
       withSlot([] { fake::failCall(fake::Call::OpenSession, CKR_DEVICE_ERROR); }), true, plus(straight, "C_Login"),
       false},
      {"first open refused, module started elsewhere", Start::elsewhere,
       withSlot([] { fake::failCall(fake::Call::OpenSession, CKR_DEVICE_ERROR); }), true, plus(straight, "C_Login"),
       false},
      {"both opens refused", Start::byInitialize,
       withSlot([] { fake::failCall(fake::Call::OpenSession, CKR_DEVICE_ERROR, fake::times(2)); }), false, straight,
       false},
      {"slot without a token", Start::byInitialize, [] { fake::addSlot(slotId, false); }, false, straight, false},
      {"unknown slot", Start::byInitialize, [] { fake::addSlot(slotId + 1); }, false, straight, false},
      // Given up for the sake of the case above: a started module that lost
      // its state is not started again by login.
      {"started module that lost its state", Start::byInitialize,
       withSlot([] {
         fake::beforeCall(fake::Call::OpenSession, 1, [] { fake::functionList()->C_Finalize(nullptr); });
       }),
       false, {"C_GetTokenInfo", "C_Finalize", "C_OpenSession", "C_OpenSession"}, false},
      // The fresh start succeeds and prints its report.
      {"module that comes up at the second start", Start::never, withSlot([] {}), true, plus(freshStart, "C_Login"),
       true},
      {"module that keeps refusing to start", Start::never,
       withSlot([] { fake::failCall(fake::Call::Initialize, CKR_DEVICE_ERROR, fake::always); }), false,
       refusedStart, false},
      {"slot without a token, module never started", Start::never, [] { fake::addSlot(slotId, false); }, false,
       freshStart, true},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    fakejni::FakeJni local;
    fake::reset();
    moduleStarted = false;
    if (c.start == Start::elsewhere) {
      ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    }
    if (c.start == Start::never) fake::failCall(fake::Call::Initialize, CKR_DEVICE_ERROR);
    const std::string report = rig::printedBy([&] {
      EXPECT_EQ(Java_qorvex_Token_initialize(local.env(), nullptr, 0), c.start == Start::byInitialize ? 0 : -1);
    });
    EXPECT_EQ(report.empty(), c.start != Start::byInitialize) << report;
    c.script();
    int borrowsAtRetry = -1;
    fake::beforeCall(fake::Call::OpenSession, 2, [&] { borrowsAtRetry = local.borrowCount(); });
    fake::clearLog();

    rig::StdoutCapture out;
    const jlong result =
        Java_qorvex_Token_login(local.env(), nullptr, 0, static_cast<jint>(slotId), local.byteArrayFromText("1234"));
    out.stop();

    EXPECT_EQ(fake::callNames(), c.moduleCalls);
    EXPECT_EQ(borrowsAtRetry, 0);
    if (c.reportPrinted) {
      EXPECT_EQ(out.text().rfind("cryptokiVersion\n", 0), 0u) << out.text();
    } else {
      EXPECT_EQ(out.text(), "");
    }
    if (c.opened) {
      const auto opens = fake::callsTo(fake::Call::OpenSession);
      EXPECT_EQ(result, static_cast<jlong>(opens.back().session));
      EXPECT_EQ(opens.back().flags, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION));
      EXPECT_EQ(local.callNames(), (Names{"GetByteArrayElements", "GetArrayLength", "ReleaseByteArrayElements"}));
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_TRUE(local.calls().empty()) << local.report();
      EXPECT_EQ(fake::openSessionCount(), 0u);
    }
    EXPECT_EQ(local.outstandingBorrows(), 0);
    EXPECT_TRUE(local.violations().empty()) << local.report();

    // A start by login's own retry counts too: the next refused open goes
    // straight to its retry, unless the module has still not started.
    const bool stillUnstarted = c.start == Start::never && !c.reportPrinted;
    fake::clearLog();
    const std::string later = rig::printedBy([&] {
      EXPECT_EQ(Java_qorvex_Token_login(local.env(), nullptr, 0, 99, local.byteArrayFromText("1234")), -1);
    });
    EXPECT_EQ(fake::callNames(), stillUnstarted ? refusedStart : straight);
    EXPECT_EQ(later, "");
  }
}

struct RestartCase {
  const char* name;
  bool acceptsRepeatedInitialize;
};

// Once the module has started, a login whose opens fail goes straight to the
// second open. A module that answers a repeated C_Initialize with CKR_OK (the
// p11-kit proxy, the RPC client) would otherwise start afresh and end every
// session of the process: the held one, and with it the user's login.
TEST_F(Login, LoginOnAnEmptySlotLeavesTheHeldSessionAndLaterLoginsWorking) {
  const RestartCase cases[] = {
      {"module that refuses a second start", false},
      {"module that starts afresh on a second C_Initialize", true},
  };
  constexpr CK_SLOT_ID emptySlot = slotId + 1;
  for (const RestartCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    fake::acceptRepeatedInitialize(c.acceptsRepeatedInitialize);
    fake::addSlot(slotId).addRsaPrivateKey({0x01});
    fake::addSlot(emptySlot, false);
    jbyteArray data = jni.byteArrayFromText("digest");
    const auto signs = [&](jlong session) {
      return Java_qorvex_Token_sign(jni.env(), nullptr, 0, static_cast<jint>(session), data, 0) != nullptr;
    };

    const jlong held = login(jni.byteArrayFromText("1234"));
    ASSERT_GE(held, 0);
    ASSERT_TRUE(signs(held));
    fake::clearLog();

    EXPECT_EQ(login(jni.byteArrayFromText("1234"), static_cast<jint>(emptySlot)), -1);
    EXPECT_EQ(fake::callNames(), (Names{"C_GetTokenInfo", "C_OpenSession", "C_OpenSession"}));
    EXPECT_TRUE(jni.calls().empty()) << jni.report();

    EXPECT_TRUE(fake::sessionOpen(static_cast<CK_SESSION_HANDLE>(held)));
    EXPECT_TRUE(fake::slot(slotId).loggedIn());
    EXPECT_TRUE(signs(held));
    // The user is still logged in, so a second login is the token's usual refusal.
    fake::clearLog();
    EXPECT_EQ(login(jni.byteArrayFromText("1234")), -1);
    EXPECT_EQ(fake::callsTo(fake::Call::Login).at(0).rv, CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(Java_qorvex_Token_logout(jni.env(), nullptr, 0, static_cast<jint>(held)), 0);
    const jlong again = login(jni.byteArrayFromText("1234"));
    EXPECT_GE(again, 0);
    EXPECT_TRUE(signs(again));
    EXPECT_EQ(Java_qorvex_Token_logout(jni.env(), nullptr, 0, static_cast<jint>(again)), 0);
  }
}

TEST_F(Login, NullOrUnlendablePinFailsWithoutLeavingASession) {
  fake::addSlot(slotId);
  fake::clearLog();
  EXPECT_EQ(login(nullptr), -1);
  EXPECT_TRUE(fake::log().empty()) << testing::PrintToString(fake::callNames());
  EXPECT_TRUE(jni.calls().empty()) << jni.report();

  jni.failCall(Fn::GetByteArrayElements);
  jbyteArray pin = jni.byteArrayFromText("1234");
  EXPECT_EQ(login(pin), -1);
  EXPECT_EQ(fake::callCount(fake::Call::Login), 0u);
  EXPECT_EQ(fake::openSessionCount(), 0u);
  jni.clearException();
}

// A handle of 2^31 or more comes back as a positive long and, narrowed to an
// int, still names the session for logout.
TEST_F(Login, TopBitSessionHandleTravelsAsPositiveLongAndNarrowedInt) {
  const CK_SESSION_HANDLE high = 0x80000001UL;
  fake::addSlot(slotId);
  fake::setNextSessionHandles({high});
  const jlong session = login(jni.byteArrayFromText("1234"));
  EXPECT_EQ(session, jlong{0x80000001LL});
  EXPECT_GT(session, 0);

  fake::clearLog();
  EXPECT_EQ(Java_qorvex_Token_logout(jni.env(), nullptr, 0, static_cast<jint>(session)), 0);
  EXPECT_EQ(fake::callNames(), (Names{"C_Logout", "C_CloseSession"}));
  for (const auto& record : fake::log()) {
    EXPECT_EQ(record.session, high) << record.name;
    EXPECT_EQ(record.rv, CKR_OK) << record.name;
  }
  EXPECT_FALSE(fake::sessionOpen(high));
}

struct LogoutCase {
  const char* name;
  // Makes the session to log out of.
  std::function<jint()> prepare;
  jint expected;
  CK_RV logoutAnswer;
  CK_RV closeAnswer;
};

TEST_F(Login, LogoutReportsOnlyTheClose) {
  const auto loggedIn = [this] { return static_cast<jint>(login(jni.byteArrayFromText("1234"))); };
  const auto thenFailing = [loggedIn](fake::Call call) {
    return [loggedIn, call] {
      const jint session = loggedIn();
      fake::failCall(call, CKR_DEVICE_ERROR);
      return session;
    };
  };
  const LogoutCase cases[] = {
      {"logged-in session", loggedIn, 0, CKR_OK, CKR_OK},
      {"session not logged in",
       [] {
         CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
         EXPECT_EQ(fake::functionList()->C_OpenSession(slotId, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                   CKR_OK);
         return static_cast<jint>(session);
       },
       0, CKR_USER_NOT_LOGGED_IN, CKR_OK},
      {"C_Logout failing", thenFailing(fake::Call::Logout), 0, CKR_DEVICE_ERROR, CKR_OK},
      {"C_CloseSession failing", thenFailing(fake::Call::CloseSession), -1, CKR_OK, CKR_DEVICE_ERROR},
      {"second logout",
       [this, loggedIn] {
         const jint session = loggedIn();
         EXPECT_EQ(Java_qorvex_Token_logout(jni.env(), nullptr, 0, session), 0);
         return session;
       },
       -1, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID},
      {"unknown handle", [] { return jint{77}; }, -1, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID},
  };
  for (const LogoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    fake::addSlot(slotId);
    const jint session = c.prepare();
    fake::clearLog();
    jni.clearCalls();

    rig::StdoutCapture out;
    EXPECT_EQ(Java_qorvex_Token_logout(jni.env(), nullptr, -1, session), c.expected);
    out.stop();

    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(jni.calls().empty()) << jni.report();
    ASSERT_EQ(fake::callNames(), (Names{"C_Logout", "C_CloseSession"}));
    EXPECT_EQ(fake::log()[0].rv, c.logoutAnswer);
    EXPECT_EQ(fake::log()[1].rv, c.closeAnswer);
    for (const auto& record : fake::log()) {
      EXPECT_EQ(record.session, static_cast<CK_SESSION_HANDLE>(static_cast<std::uint32_t>(session))) << record.name;
    }
    if (c.closeAnswer == CKR_OK) {
      EXPECT_EQ(fake::openSessionCount(), 0u);
    }
  }
}

}  // namespace
