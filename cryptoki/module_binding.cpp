// Module start-up: loading the module, binding its function list, and the
// report of the module's self-description.
#include <cstdarg>
#include <cstdio>

#include "cryptoki/cryptoki_binding.h"
#include "cryptoki/fixed_text.h"
#include "cryptoki/platform.h"

CK_FUNCTION_LIST_PTR functionList = nullptr;

bool moduleStarted = false;

const char moduleFileName[] = "OmbrelPKCS11.dll";

CK_RV loadModule(const char* fileName) {
  void* module = platform::loadLibrary(fileName);
  if (module == nullptr) return CKR_FUNCTION_FAILED;
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(platform::findSymbol(module, "C_GetFunctionList"));
  if (getFunctionList == nullptr) return CKR_FUNCTION_FAILED;
  // Taken into a local first: a module that fails, or reports success without
  // handing out a list, must not unbind a list an earlier start bound.
  CK_FUNCTION_LIST_PTR list = nullptr;
  CK_RV rv = getFunctionList(&list);
  if (rv != CKR_OK) return rv;
  if (list == nullptr) return CKR_FUNCTION_FAILED;
  functionList = list;
  const CK_RV started = callModule(&CK_FUNCTION_LIST::C_Initialize, static_cast<CK_VOID_PTR>(NULL_PTR));
  if (started == CKR_OK || started == CKR_CRYPTOKI_ALREADY_INITIALIZED) moduleStarted = true;
  return started;
}

CK_RV initializeModule() {
  trace("Input Library name:%s\n", moduleFileName);
  CK_RV rv = loadModule(moduleFileName);
  if (rv != CKR_OK) {
    trace(" %s\n", rvName(rv));
    return rv;
  }
  // Zeroed first: a module that fails C_GetInfo leaves the record untouched,
  // and the report is printed all the same.
  CK_INFO info{};
  callModule(&CK_FUNCTION_LIST::C_GetInfo, &info);
  printLibraryInfo(info);
  return CKR_OK;
}

void printLibraryInfo(CK_INFO info) {
  std::printf("cryptokiVersion\n");
  std::printf("major:%2.2x ", info.cryptokiVersion.major);
  std::printf("minor:%2.2x \n", info.cryptokiVersion.minor);
  std::printf("flags:%8.8x \n", static_cast<unsigned>(info.flags));
  std::printf("libraryDescription:%s \n", terminatedText(info.libraryDescription).data());
  std::printf("libraryVersion\n");
  std::printf("major:%2.2x ", info.libraryVersion.major);
  std::printf("minor:%2.2x \n", info.libraryVersion.minor);
  std::printf("manufacturerID:%s \n", terminatedText(info.manufacturerID).data());
  std::fflush(stdout);
}

void printLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}
