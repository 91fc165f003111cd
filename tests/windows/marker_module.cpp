// An OmbrelPKCS11.dll that tells where it was loaded from: loading it writes
// a marker file beside it, named after it with ".loaded" added. Its function
// list starts and describes a module, so that initialize succeeds on it.
#include <windows.h>
#define CRYPTOKI_EXPORTS
#include <p11-kit/pkcs11.h>

#include <cstring>

namespace {

CK_RV initializeModule(CK_VOID_PTR) { return CKR_OK; }

CK_RV getInfo(CK_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  std::memset(info, ' ', sizeof *info);
  info->cryptokiVersion = {2, 40};
  info->flags = 0;
  std::memcpy(info->manufacturerID, "marker", 6);
  std::memcpy(info->libraryDescription, "marker module", 13);
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

CK_FUNCTION_LIST functions() {
  CK_FUNCTION_LIST list{};
  list.version = {2, 40};
  list.C_Initialize = &initializeModule;
  list.C_GetInfo = &getInfo;
  return list;
}

CK_FUNCTION_LIST functionList = functions();

void writeMarker(HINSTANCE self) {
  wchar_t path[MAX_PATH + 8];
  const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  std::memcpy(path + length, L".loaded", 8 * sizeof(wchar_t));
  HANDLE marker = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
}

}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &functionList;
  return CKR_OK;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) writeMarker(self);
  return TRUE;
}
