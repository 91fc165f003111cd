#include "cryptoki/platform.h"

#include <dlfcn.h>
#include <time.h>

#include <cerrno>

namespace platform {

void* loadLibrary(const char* fileName) {
  // RTLD_NOW makes a module with unresolved symbols fail here, not at its first call.
  return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

void* findSymbol(void* library, const char* name) { return dlsym(library, name); }

void sleepMillis(unsigned milliseconds) {
  timespec remaining{static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
