#include <windows.h>

#include "cryptoki/platform.h"

namespace platform {

void* loadLibrary(const char* fileName) { return reinterpret_cast<void*>(LoadLibraryA(fileName)); }

void* findSymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void sleepMillis(unsigned milliseconds) { Sleep(milliseconds); }

}  // namespace platform
