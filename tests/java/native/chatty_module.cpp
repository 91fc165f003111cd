// A module that writes a log of its own to standard output as it is loaded,
// more than a pipe holds, and then refuses C_Initialize with
// CKR_GENERAL_ERROR. The tool's module probe must read past the log and
// report that answer.
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <string>

namespace {

struct Chatter {
  Chatter() {
    const std::string line(100, 'x');
    for (int i = 0; i < 2000; ++i) std::puts(line.c_str());
    std::fflush(stdout);
  }
} chatter;

CK_RV refuse(CK_VOID_PTR) { return CKR_GENERAL_ERROR; }

CK_FUNCTION_LIST functions() {
  CK_FUNCTION_LIST list{};
  list.version = {2, 40};
  list.C_Initialize = refuse;
  return list;
}

CK_FUNCTION_LIST list = functions();

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = &list;
  return CKR_OK;
}
