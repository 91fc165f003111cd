// Loads kelvane.dll from the path given and calls Token.initialize as a VM
// would; the exit code says what initialize returned: 0 for 0, 1 for -1, and
// 2 when kelvane.dll itself could not be used.
#include <windows.h>
#include <jni.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HMODULE kelvane = LoadLibraryA(argv[1]);
  if (kelvane == nullptr) return 2;
  using Initialize = jlong(JNICALL*)(JNIEnv*, jclass, jint);
  const auto initialize =
      reinterpret_cast<Initialize>(reinterpret_cast<void*>(GetProcAddress(kelvane, "Java_qorvex_Token_initialize")));
  if (initialize == nullptr) return 2;
  return initialize(nullptr, nullptr, 0) == 0 ? 0 : 1;
}
