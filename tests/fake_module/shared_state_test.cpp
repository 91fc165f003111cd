// The module file that a library loads by its bare name and the fake_token
// that this test links are one fake: one state, one function list.
#include <gtest/gtest.h>

#include <string>

#include "fake_token.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace {

void* loadLibrary(const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(LoadLibraryA(name));
#else
  // RTLD_NOW makes an unresolved symbol fail the load here instead of at a later call, and
  // RTLD_LOCAL keeps the module's symbols out of later global lookups.
  return dlopen(name, RTLD_NOW | RTLD_LOCAL);
#endif
}

void* findSymbol(void* library, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
  return dlsym(library, name);
#endif
}

// Null means that either the load or the lookup failed. The module handle is never closed, so the
// returned pointer stays valid.
CK_C_GetFunctionList moduleEntry() {
  void* module = loadLibrary("OmbrelPKCS11.dll");
  if (module == nullptr) return nullptr;
  return reinterpret_cast<CK_C_GetFunctionList>(findSymbol(module, "C_GetFunctionList"));
}

TEST(FakeModuleFile, LoadedByBareNameSharesTheStateOfThisProcess) {
  // The call list checked below is exact, so calls recorded earlier must be cleared first.
  fake::reset();
  fake::addSlot(0x80000005).setLabel("shared");
  CK_C_GetFunctionList getFunctionList = moduleEntry();
  ASSERT_NE(getFunctionList, nullptr) << "OmbrelPKCS11.dll or its C_GetFunctionList not found: run through ctest, "
                                         "which puts the module directory on the library path";

  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(getFunctionList(&list), CKR_OK);
  // Equal addresses show that the module uses this process's fake_token, not a second copy.
  ASSERT_EQ(list, fake::functionList());
  ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(fake::isInitialized());
  CK_TOKEN_INFO token{};
  ASSERT_EQ(list->C_GetTokenInfo(0x80000005, &token), CKR_OK);
  // The label field is fixed-width with no terminator, so only the six characters of "shared" are
  // compared.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token.label), 6), "shared");
  EXPECT_EQ(fake::callNames(), (std::vector<std::string>{"C_GetFunctionList", "C_Initialize", "C_GetTokenInfo"}));

  // The export is as scriptable as the list.
  fake::failCall(fake::Call::GetFunctionList, CKR_GENERAL_ERROR);
  EXPECT_EQ(getFunctionList(&list), CKR_GENERAL_ERROR);
  EXPECT_TRUE(fake::log().back().injected);
}

TEST(FakeModuleFile, NoEntryModuleLoadsWithoutTheEntryPoint) {
  void* module = loadLibrary(FAKE_NO_ENTRY_MODULE);
  ASSERT_NE(module, nullptr) << FAKE_NO_ENTRY_MODULE;
  EXPECT_EQ(findSymbol(module, "C_GetFunctionList"), nullptr);
  // Finding this name shows that the null above means a missing export, not a broken lookup.
  EXPECT_NE(findSymbol(module, "C_GetFunctionListMissing"), nullptr);
}

}  // namespace
