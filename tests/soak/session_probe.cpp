// Test-only JNI library of the soak: looks at the module that kelvane loaded
// into this JVM from the inside. A module's sessions belong to its process, so
// only a probe in the same process sees the ones a leak left open.
#include <dlfcn.h>
#include <malloc.h>
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "qorvex_soak_SessionProbe.h"

namespace {

// The function list of the OmbrelPKCS11.dll this process already loaded;
// null when none is loaded. The probe neither initialises nor finalises it.
CK_FUNCTION_LIST_PTR loadedModule() {
  void* module = dlopen("OmbrelPKCS11.dll", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (module == nullptr) return nullptr;
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR list = nullptr;
  if (getFunctionList == nullptr || getFunctionList(&list) != CKR_OK) list = nullptr;
  dlclose(module);  // drops only the reference taken here
  return list;
}

}  // namespace

// static native int openSessions(int slotId, int lastHandle): how many of the
// handles 1..lastHandle name a session of that slot; -1 without a module.
JNIEXPORT jint JNICALL Java_qorvex_soak_SessionProbe_openSessions(JNIEnv*, jclass, jint slotId, jint lastHandle) {
  CK_FUNCTION_LIST_PTR list = loadedModule();
  if (list == nullptr || list->C_GetSessionInfo == nullptr) return -1;
  const auto slot = static_cast<CK_SLOT_ID>(static_cast<unsigned>(slotId));
  jint open = 0;
  for (jint handle = 1; handle > 0 && handle <= lastHandle; ++handle) {
    CK_SESSION_INFO info{};
    if (list->C_GetSessionInfo(static_cast<CK_SESSION_HANDLE>(handle), &info) == CKR_OK && info.slotID == slot) ++open;
  }
  return open;
}

// static native long probeHandle(int slotId): the handle the module gives a
// new session now (closed again at once), or -1. SoftHSM2 counts its handles
// up, so every handle given out before lies below it.
JNIEXPORT jlong JNICALL Java_qorvex_soak_SessionProbe_probeHandle(JNIEnv*, jclass, jint slotId) {
  CK_FUNCTION_LIST_PTR list = loadedModule();
  if (list == nullptr || list->C_OpenSession == nullptr || list->C_CloseSession == nullptr) return -1;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  const auto slot = static_cast<CK_SLOT_ID>(static_cast<unsigned>(slotId));
  if (list->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return -1;
  list->C_CloseSession(session);
  return static_cast<jlong>(session);
}

// static native long nativeHeapInUse(): bytes of small blocks the C heap has
// handed out and not got back (mallinfo2), the JVM's own included.
JNIEXPORT jlong JNICALL Java_qorvex_soak_SessionProbe_nativeHeapInUse(JNIEnv*, jclass) {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<jlong>(info.uordblks);
}

namespace {
std::vector<void*> held;
}

// static native void holdNative(long bytes, int blockSize): allocates and
// touches that much memory in blocks of that size, as a leak would, and keeps
// it until releaseNative(); shows that the soak's measure sees such a leak.
JNIEXPORT void JNICALL Java_qorvex_soak_SessionProbe_holdNative(JNIEnv*, jclass, jlong bytes, jint blockSize) {
  if (blockSize <= 0) return;
  const auto size = static_cast<std::size_t>(blockSize);
  for (jlong done = 0; done < bytes; done += blockSize) {
    void* block = std::malloc(size);
    if (block == nullptr) return;
    std::memset(block, 0x5A, size);
    held.push_back(block);
  }
}

JNIEXPORT void JNICALL Java_qorvex_soak_SessionProbe_releaseNative(JNIEnv*, jclass) {
  for (void* block : held) std::free(block);
  held.clear();
}
