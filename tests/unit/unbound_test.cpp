// A process in which no module has bound yet: every export refuses without a
// module call, starts that fail before a list is handed out keep it so, and
// the first start that gets a list binds it even when C_Initialize fails.
// One test, because each step leaves the process in the state the next needs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "module_rig.h"

namespace {

using rig::StdoutCapture;

struct UnboundStart {
  const char* name;
  std::function<void()> script;
  CK_RV loadResult;
};

TEST(UnboundLibrary, RefusesEveryCallUntilAModuleHandsOutItsList) {
  fakejni::FakeJni jni;
  fake::reset();
  {
    SCOPED_TRACE("fresh process");
    rig::expectEveryExportRefused();
  }

  const UnboundStart unbound[] = {
      {"C_GetFunctionList failing", [] { fake::failCall(fake::Call::GetFunctionList, CKR_HOST_MEMORY, fake::always); },
       CKR_HOST_MEMORY},
      {"C_GetFunctionList failing with a vendor result",
       [] { fake::failCall(fake::Call::GetFunctionList, 0x80000001UL, fake::always); }, 0x80000001UL},
      {"C_GetFunctionList handing out no list", [] { fake::handOutNullList(); }, CKR_FUNCTION_FAILED},
  };
  for (const UnboundStart& c : unbound) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::addSlot(1);
    c.script();
    StdoutCapture out;
    EXPECT_EQ(loadModule(moduleFileName), c.loadResult);
    EXPECT_EQ(Java_qorvex_Token_initialize(jni.env(), nullptr, 0), -1);
    out.stop();
    EXPECT_EQ(out.text(), "");
    // Nothing is called through a list that was never handed out.
    EXPECT_EQ(fake::callNames(), (std::vector<std::string>{"C_GetFunctionList", "C_GetFunctionList"}));
    rig::expectEveryExportRefused();
  }

  SCOPED_TRACE("C_Initialize failing");
  fake::reset();
  fake::addSlot(1);
  fake::failCall(fake::Call::Initialize, CKR_DEVICE_ERROR);
  {
    StdoutCapture out;
    EXPECT_EQ(Java_qorvex_Token_initialize(jni.env(), nullptr, 0), -1);
    out.stop();
    EXPECT_EQ(out.text(), "");
  }
  ASSERT_EQ(functionList, fake::functionList());
  EXPECT_FALSE(fake::isInitialized());

  // Later calls reach the module and get its own answer.
  fake::clearLog();
  EXPECT_EQ(Java_qorvex_Token_isTokenPresent(jni.env(), nullptr, 0, 1), -1);
  const auto reached = fake::callsTo(fake::Call::GetSlotInfo);
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(reached[0].slot, 1u);
  EXPECT_EQ(reached[0].rv, CKR_CRYPTOKI_NOT_INITIALIZED);

  // And the next start, which C_Initialize lets through, reports the module.
  StdoutCapture out;
  EXPECT_EQ(Java_qorvex_Token_initialize(jni.env(), nullptr, 0), 0);
  EXPECT_EQ(out.text().rfind("cryptokiVersion\nmajor:02 minor:28 \n", 0), 0u) << out.text();
  out.stop();
  EXPECT_EQ(Java_qorvex_Token_isTokenPresent(jni.env(), nullptr, 0, 1), 0);
  EXPECT_TRUE(jni.calls().empty()) << jni.report();
  EXPECT_EQ(jni.outstandingBorrows(), 0);
}

}  // namespace
