// A process whose library search path holds no OmbrelPKCS11.dll: starting
// fails without a word, and the library stays unbound.
#include <gtest/gtest.h>

#include "module_rig.h"

namespace {

TEST(ModuleAbsent, InitializeFailsSilentlyAndNothingBinds) {
  fake::reset();
  fakejni::FakeJni jni;
  rig::StdoutCapture out;
  EXPECT_EQ(Java_qorvex_Token_initialize(jni.env(), nullptr, 0), -1);
  EXPECT_EQ(loadModule(moduleFileName), CKR_FUNCTION_FAILED);
  out.stop();
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(fake::callNames().empty()) << "a module file was found on the search path";
  EXPECT_TRUE(jni.calls().empty()) << jni.report();
  EXPECT_EQ(jni.outstandingBorrows(), 0);
  rig::expectEveryExportRefused();
}

}  // namespace
