// Module start-up on a library that a first `initialize` has bound: the
// report of the module's CK_INFO, later starts that fail, and result names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "module_rig.h"

namespace {

using rig::StdoutCapture;

std::string padded(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), ' '); }

// The report as the nine writes make it, from the values it should show.
std::string report(const std::string& cryptokiVersion, const std::string& flags, const std::string& description,
                   const std::string& libraryVersion, const std::string& manufacturer) {
  return "cryptokiVersion\n" + cryptokiVersion + " \nflags:" + flags + " \nlibraryDescription:" + description +
         " \nlibraryVersion\n" + libraryVersion + " \nmanufacturerID:" + manufacturer + " \n";
}

const std::string zeroReport = report("major:00 minor:00", "00000000", "", "major:00 minor:00", "");

struct ReportCase {
  const char* name;
  std::function<void(CK_INFO&)> script;
  std::string expected;
};

TEST(StartupReport, InitializePrintsTheModuleRecordByteForByte) {
  const ReportCase cases[] = {
      {"scripted record",
       [](CK_INFO& info) {
         info.cryptokiVersion = {2, 40};
         info.flags = 0x1234abcd;
         fake::setText(info.libraryDescription, "Test Module Description");
         info.libraryVersion = {3, 10};
         fake::setText(info.manufacturerID, "Acme Cryptography");
       },
       "cryptokiVersion\n"
       "major:02 minor:28 \n"
       "flags:1234abcd \n"
       "libraryDescription:Test Module Description          \n"
       "libraryVersion\n"
       "major:03 minor:0a \n"
       "manufacturerID:Acme Cryptography                \n"},
      {"32 blanks and version 1.0",
       [](CK_INFO& info) {
         info.cryptokiVersion = {2, 20};
         info.flags = 0;
         fake::setText(info.libraryDescription, "");
         info.libraryVersion = {1, 0};
         fake::setText(info.manufacturerID, "x");
       },
       report("major:02 minor:14", "00000000", std::string(32, ' '), "major:01 minor:00", padded("x", 32))},
      // The bytes right behind each field are not blank and not zero: the
      // library version behind the description, the flags behind the
      // manufacturer (adjacent in the packed Windows layout).
      {"fields filled to the last byte",
       [](CK_INFO& info) {
         info.cryptokiVersion = {0xff, 0x01};
         info.flags = 0x41414141;
         fake::setText(info.libraryDescription, std::string(32, 'D'));
         info.libraryVersion = {'X', 'Y'};
         fake::setText(info.manufacturerID, std::string(31, 'M') + "!");
       },
       report("major:ff minor:01", "41414141", std::string(32, 'D'), "major:58 minor:59", std::string(31, 'M') + "!")},
      {"a zero byte ends a field",
       [](CK_INFO& info) {
         fake::setText(info.libraryDescription, std::string("abc\0def", 7));
         fake::setText(info.manufacturerID, std::string("\0xyz", 4));
       },
       report("major:02 minor:28", "00000000", "abc", "major:01 minor:00", "")},
      {"C_GetInfo failing",
       [](CK_INFO&) { fake::failCall(fake::Call::GetInfo, CKR_GENERAL_ERROR); },
       zeroReport},
      {"C_GetInfo missing from the list",
       [](CK_INFO&) { fake::removeEntry(fake::Call::GetInfo); },
       zeroReport},
  };
  fakejni::FakeJni jni;
  // The library needs a list bound before the first row.
  fake::reset();
  {
    StdoutCapture first;
    ASSERT_EQ(Java_qorvex_Token_initialize(jni.env(), nullptr, 0), 0);
  }
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    c.script(fake::moduleInfo());
    StdoutCapture out;
    EXPECT_EQ(Java_qorvex_Token_initialize(jni.env(), nullptr, 0), 0);
    // Read before stdout is flushed or restored: the library flushed it.
    EXPECT_EQ(out.text(), c.expected);
    out.stop();
    const auto initializeCalls = fake::callsTo(fake::Call::Initialize);
    ASSERT_EQ(initializeCalls.size(), 1u);
    EXPECT_TRUE(initializeCalls[0].argumentNull);
    EXPECT_EQ(fake::callCount(fake::Call::Finalize), 0u);
  }
  EXPECT_TRUE(jni.calls().empty()) << jni.report();
  EXPECT_EQ(jni.outstandingBorrows(), 0);
}

TEST(StartupReport, ReportLinesComeOutFlushedWhenCalledDirectly) {
  CK_INFO info{};
  info.cryptokiVersion = {2, 11};
  info.flags = 7;
  fake::setText(info.libraryDescription, "direct");
  info.libraryVersion = {0, 9};
  fake::setText(info.manufacturerID, "someone");
  StdoutCapture out;
  printLibraryInfo(info);
  EXPECT_EQ(out.text(), report("major:02 minor:0b", "00000007", padded("direct", 32), "major:00 minor:09",
                               padded("someone", 32)));
}

// The capture that the checks below rely on: it misses what sits unflushed in
// stdout's buffer, and gets everything once stopped.
TEST(StartupReport, CaptureSeesOnlyFlushedOutputUntilStopped) {
  StdoutCapture out;
  std::printf("unflushed");
  EXPECT_EQ(out.text(), "");
  std::printf(" line\n");
  std::fflush(stdout);
  EXPECT_EQ(out.text(), "unflushed line\n");
  std::printf("tail");
  out.stop();
  EXPECT_EQ(out.text(), "unflushed line\ntail");
}

class Startup : public rig::BoundModule {};

TEST_F(Startup, SecondInitializeReturnsMinusOneAndPrintsNothing) {
  StdoutCapture out;
  EXPECT_EQ(Java_qorvex_Token_initialize(jni.env(), nullptr, 0), -1);
  out.stop();
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(fake::callNames(), (std::vector<std::string>{"C_GetFunctionList", "C_Initialize"}));
  EXPECT_EQ(fake::callsTo(fake::Call::Initialize).at(0).rv, CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(functionList, fake::functionList());
}

// The p11-kit proxy and RPC client accept a repeated C_Initialize: the
// explicit call starts the module afresh, returns 0, prints the report again,
// and every session of the process is gone.
TEST_F(Startup, SecondInitializeOnAModuleThatAcceptsItStartsAfreshAndReports) {
  fake::acceptRepeatedInitialize(true);
  fake::addSlot(1);
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  ASSERT_EQ(fake::functionList()->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
  fake::clearLog();
  StdoutCapture out;
  EXPECT_EQ(Java_qorvex_Token_initialize(jni.env(), nullptr, 0), 0);
  out.stop();
  EXPECT_EQ(out.text().rfind("cryptokiVersion\n", 0), 0u) << out.text();
  EXPECT_EQ(fake::callNames(), (std::vector<std::string>{"C_GetFunctionList", "C_Initialize", "C_GetInfo"}));
  EXPECT_FALSE(fake::sessionOpen(session));
  EXPECT_TRUE(moduleStarted);
}

struct FailedStart {
  const char* name;
  std::function<void()> script;
  const char* file;  // what loadModule is given
  CK_RV loadResult;
  std::vector<std::string> moduleCalls;  // of the loadModule call
};

// A start that fails on a bound library returns its result, prints nothing,
// and leaves the library bound: the next call still reaches the module.
TEST_F(Startup, FailedLaterStartsKeepTheModuleBound) {
  const FailedStart cases[] = {
      {"C_GetFunctionList failing", [] { fake::failCall(fake::Call::GetFunctionList, CKR_HOST_MEMORY, fake::always); },
       moduleFileName, CKR_HOST_MEMORY, {"C_GetFunctionList"}},
      {"C_GetFunctionList handing out no list", [] { fake::handOutNullList(); }, moduleFileName,
       CKR_FUNCTION_FAILED, {"C_GetFunctionList"}},
      {"C_Initialize failing", [] { fake::failCall(fake::Call::Initialize, CKR_DEVICE_ERROR, fake::always); },
       moduleFileName, CKR_DEVICE_ERROR, {"C_GetFunctionList", "C_Initialize"}},
      {"C_Initialize missing from the list", [] { fake::removeEntry(fake::Call::Initialize); }, moduleFileName,
       CKR_FUNCTION_NOT_SUPPORTED, {"C_GetFunctionList"}},
      {"module without C_GetFunctionList", [] {}, FAKE_NO_ENTRY_MODULE, CKR_FUNCTION_FAILED, {}},
      {"module file absent", [] {}, "kelvane-no-such-module.dll", CKR_FUNCTION_FAILED, {}},
  };
  for (const FailedStart& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::addSlot(1);
    c.script();
    StdoutCapture out;
    EXPECT_EQ(loadModule(c.file), c.loadResult);
    EXPECT_EQ(fake::callNames(), c.moduleCalls);
    if (c.file == moduleFileName) {
      EXPECT_EQ(Java_qorvex_Token_initialize(jni.env(), nullptr, 0), -1);
    }
    out.stop();
    EXPECT_EQ(out.text(), "");
    ASSERT_EQ(functionList, fake::functionList());

    fake::clearLog();
    EXPECT_EQ(Java_qorvex_Token_isTokenPresent(jni.env(), nullptr, 0, 1), -1);
    const auto reached = fake::callsTo(fake::Call::GetSlotInfo);
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0].rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  }
}

struct NameCase {
  CK_RV value;
  const char* text;
};

TEST(ResultNames, FixedNamesAndLowerCaseHexForTheRest) {
  std::vector<NameCase> cases = {
      {0, "CKR_OK"},
      {1, "CKR_CANCEL"},
      {3, "CKR_SLOT_ID_INVALID"},
      {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
      {0x70, "CKR_MECHANISM_INVALID"},
      {0xB3, "CKR_SESSION_HANDLE_INVALID"},
      {0xC0, "CKR_SIGNATURE_INVALID"},
      {2, "Error code=2"},
      {0x191, "Error code=191"},
      {0x150, "Error code=150"},
      {0x80000000UL, "Error code=80000000"},
      {0xFFFFFFFFUL, "Error code=ffffffff"},
  };
  if constexpr (sizeof(CK_RV) > 4) {
    // Only the low 32 bits of a wider CK_RV are printed.
    const std::uint64_t wide[] = {0x100000191ULL, 0xFFFFFFFFFFFFFFFFULL};
    cases.push_back({static_cast<CK_RV>(wide[0]), "Error code=191"});
    cases.push_back({static_cast<CK_RV>(wide[1]), "Error code=ffffffff"});
  }
  for (const NameCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "rv 0x" << std::hex << static_cast<std::uint64_t>(c.value));
    EXPECT_STREQ(rvName(c.value), c.text);
  }
}

}  // namespace
