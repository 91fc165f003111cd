// OmbrelPKCS11.dll of the fuzzer: the library loads it by name, and its one
// export hands over to the hostile module inside the fuzzer executable, which
// exports kelvaneHostileGetFunctionList for it.
#include <p11-kit/pkcs11.h>

extern "C" CK_RV kelvaneHostileGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return kelvaneHostileGetFunctionList(list);
}

// Lets the fuzzer make sure that this file, not some other module of the
// same name, is the one the library loads.
extern "C" __attribute__((visibility("default"))) const char kelvaneHostileShim[] = "kelvane hostile module";
