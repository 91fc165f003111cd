// The fake's module file, OmbrelPKCS11.dll: its one export hands out the
// function list of fake_token, so a test that links fake_token and the library
// that loads this file by name share one fake state.
#ifdef _WIN32
#include <windows.h>
// Makes the header's own C_GetFunctionList declaration an export.
#define CRYPTOKI_EXPORTS
#endif
#include <p11-kit/pkcs11.h>

#include "fake_token.h"

#if defined(_WIN32)
#define FAKE_MODULE_EXPORT
#else
#define FAKE_MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" FAKE_MODULE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return fake::getFunctionList(list);
}
