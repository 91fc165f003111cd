// kelvane.dll as a Java VM on Windows meets it: loaded by its name from the
// DLL search path, each native method looked up by its JNI name and called
// through the Windows calling convention.
#include <windows.h>

#include <gtest/gtest.h>
#include <jni.h>

#include <string>

#include "qorvex_Token.h"

static_assert(sizeof(jint) == 4, "jint is 32 bits");
static_assert(sizeof(jlong) == 8, "jlong is 64 bits");
static_assert(static_cast<jbyte>(-1) < 0, "jbyte is signed");

namespace {

HMODULE kelvane() {
  static const HMODULE library = LoadLibraryA("kelvane.dll");
  return library;
}

template <typename Function>
Function entry(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kelvane(), name)));
}

const char* const nativeMethods[] = {
    "Java_qorvex_Token_initialize", "Java_qorvex_Token_getTokens", "Java_qorvex_Token_isTokenPresent",
    "Java_qorvex_Token_getTokenInfo", "Java_qorvex_Token_login", "Java_qorvex_Token_logout",
    "Java_qorvex_Token_sign", "Java_qorvex_Token_decrypt", "Java_qorvex_Token_getCert",
};

TEST(KelvaneDll, LoadsByName) { ASSERT_NE(kelvane(), nullptr) << "LoadLibraryA error " << GetLastError(); }

TEST(KelvaneDll, FindsEveryNativeMethodByItsJniName) {
  ASSERT_NE(kelvane(), nullptr);
  for (const char* name : nativeMethods) {
    EXPECT_NE(GetProcAddress(kelvane(), name), nullptr) << name;
  }
}

// No OmbrelPKCS11.dll is on this test's search path: the module cannot be
// loaded, initialize fails quietly and every method stays in its unbound state,
// none of them touching the (absent) JNIEnv.
TEST(KelvaneDll, WithoutAModuleFailsQuietlyAndStaysUnbound) {
  ASSERT_NE(kelvane(), nullptr);
  HMODULE stray = LoadLibraryA("OmbrelPKCS11.dll");
  if (stray != nullptr) {
    FreeLibrary(stray);
    FAIL() << "an OmbrelPKCS11.dll is on the search path of this test";
  }

  auto initialize = entry<decltype(&Java_qorvex_Token_initialize)>("Java_qorvex_Token_initialize");
  auto isTokenPresent = entry<decltype(&Java_qorvex_Token_isTokenPresent)>("Java_qorvex_Token_isTokenPresent");
  auto login = entry<decltype(&Java_qorvex_Token_login)>("Java_qorvex_Token_login");
  auto logout = entry<decltype(&Java_qorvex_Token_logout)>("Java_qorvex_Token_logout");
  auto sign = entry<decltype(&Java_qorvex_Token_sign)>("Java_qorvex_Token_sign");
  auto getCert = entry<decltype(&Java_qorvex_Token_getCert)>("Java_qorvex_Token_getCert");
  ASSERT_TRUE(initialize && isTokenPresent && login && logout && sign && getCert);

  testing::internal::CaptureStdout();
  EXPECT_EQ(initialize(nullptr, nullptr, 0), -1);
  EXPECT_EQ(isTokenPresent(nullptr, nullptr, 0, 0), -1);
  // A slot ID with bit 31 set travels as a negative jint.
  EXPECT_EQ(login(nullptr, nullptr, 0, static_cast<jint>(0x80000001u), nullptr), -1);
  EXPECT_EQ(logout(nullptr, nullptr, 0, 1), -1);
  EXPECT_EQ(sign(nullptr, nullptr, 0, 1, nullptr, 0), nullptr);
  EXPECT_EQ(getCert(nullptr, nullptr, 0, 1, 0), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string());
}

}  // namespace
