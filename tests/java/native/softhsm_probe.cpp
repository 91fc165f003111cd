// A second, independent client of the PKCS #11 module that the library under
// test loaded into this JVM. The Java tests ask it what the module itself says
// (slot list, slot and token records, session states, public keys), so that
// they compare the library's answers with the module's and not with the
// library's own view. It never initialises the module: the library did that.
#include <dlfcn.h>
#include <jni.h>
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <vector>

namespace {

// The module the library loaded, reached by the same bare name. RTLD_NOLOAD:
// the probe must talk to that very instance (sessions and logins are per
// process), never load one of its own.
CK_FUNCTION_LIST_PTR module(JNIEnv* env) {
  static CK_FUNCTION_LIST_PTR list = nullptr;
  if (list != nullptr) return list;
  void* handle = dlopen("OmbrelPKCS11.dll", RTLD_NOW | RTLD_NOLOAD);
  CK_FUNCTION_LIST_PTR found = nullptr;
  if (handle != nullptr) {
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (getFunctionList == nullptr || getFunctionList(&found) != CKR_OK) found = nullptr;
  }
  if (found == nullptr) {
    env->ThrowNew(env->FindClass("java/lang/IllegalStateException"),
                  "OmbrelPKCS11.dll is not loaded in this process: call Token.initialize first");
    return nullptr;
  }
  list = found;
  return list;
}

CK_ULONG unsignedOf(jlong value) { return static_cast<CK_ULONG>(static_cast<uint32_t>(value)); }

jbyteArray byteArray(JNIEnv* env, const unsigned char* bytes, std::size_t length) {
  jbyteArray array = env->NewByteArray(static_cast<jsize>(length));
  if (array != nullptr && length > 0) {
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(length), reinterpret_cast<const jbyte*>(bytes));
  }
  return array;
}

jlongArray longArray(JNIEnv* env, const std::vector<CK_ULONG>& values) {
  std::vector<jlong> longs(values.begin(), values.end());
  jlongArray array = env->NewLongArray(static_cast<jsize>(longs.size()));
  if (array != nullptr && !longs.empty()) {
    env->SetLongArrayRegion(array, 0, static_cast<jsize>(longs.size()), longs.data());
  }
  return array;
}

jobjectArray byteArrays(JNIEnv* env, const std::vector<std::vector<unsigned char>>& parts) {
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(parts.size()), env->FindClass("[B"), nullptr);
  if (array == nullptr) return nullptr;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    jbyteArray part = byteArray(env, parts[i].data(), parts[i].size());
    if (part == nullptr) return nullptr;
    env->SetObjectArrayElement(array, static_cast<jsize>(i), part);
    env->DeleteLocalRef(part);
  }
  return array;
}

std::vector<unsigned char> bytesOf(JNIEnv* env, jbyteArray array) {
  const jsize length = env->GetArrayLength(array);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
  if (length > 0) env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
}

// A read-only session of the probe's own, closed when the scope ends.
struct ProbeSession {
  CK_FUNCTION_LIST_PTR list;
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  bool open = false;
  ProbeSession(CK_FUNCTION_LIST_PTR l, CK_SLOT_ID slot) : list(l) {
    open = list->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL_PTR, NULL_PTR, &handle) == CKR_OK;
  }
  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;
  ~ProbeSession() {
    if (open) list->C_CloseSession(handle);
  }
};

}  // namespace

extern "C" {

// C_GetSlotList(CK_FALSE) in the module's order; null when it fails.
JNIEXPORT jlongArray JNICALL Java_qorvex_test_SoftHsmProbe_slotList(JNIEnv* env, jclass) {
  CK_FUNCTION_LIST_PTR list = module(env);
  if (list == nullptr) return nullptr;
  CK_ULONG count = 0;
  if (list->C_GetSlotList(CK_FALSE, NULL_PTR, &count) != CKR_OK) return nullptr;
  std::vector<CK_SLOT_ID> slots(count + 1);
  if (list->C_GetSlotList(CK_FALSE, slots.data(), &count) != CKR_OK) return nullptr;
  slots.resize(count);
  return longArray(env, slots);
}

// CK_SLOT_INFO.flags, or -1 when C_GetSlotInfo fails.
JNIEXPORT jlong JNICALL Java_qorvex_test_SoftHsmProbe_slotFlags(JNIEnv* env, jclass, jlong slot) {
  CK_FUNCTION_LIST_PTR list = module(env);
  if (list == nullptr) return -1;
  CK_SLOT_INFO info{};
  if (list->C_GetSlotInfo(unsignedOf(slot), &info) != CKR_OK) return -1;
  return static_cast<jlong>(info.flags);
}

// The whole 64-byte slotDescription, or null.
JNIEXPORT jbyteArray JNICALL Java_qorvex_test_SoftHsmProbe_slotDescription(JNIEnv* env, jclass, jlong slot) {
  CK_FUNCTION_LIST_PTR list = module(env);
  if (list == nullptr) return nullptr;
  CK_SLOT_INFO info{};
  if (list->C_GetSlotInfo(unsignedOf(slot), &info) != CKR_OK) return nullptr;
  return byteArray(env, info.slotDescription, sizeof info.slotDescription);
}

// {manufacturerID, serialNumber, label} of CK_TOKEN_INFO, whole; null when
// C_GetTokenInfo fails.
JNIEXPORT jobjectArray JNICALL Java_qorvex_test_SoftHsmProbe_tokenFields(JNIEnv* env, jclass, jlong slot) {
  CK_FUNCTION_LIST_PTR list = module(env);
  if (list == nullptr) return nullptr;
  CK_TOKEN_INFO info{};
  if (list->C_GetTokenInfo(unsignedOf(slot), &info) != CKR_OK) return nullptr;
  return byteArrays(env, {
                             {info.manufacturerID, info.manufacturerID + sizeof info.manufacturerID},
                             {info.serialNumber, info.serialNumber + sizeof info.serialNumber},
                             {info.label, info.label + sizeof info.label},
                         });
}

// A read-only session that nobody logged in through; -1 when refused. The
// caller closes it.
JNIEXPORT jlong JNICALL Java_qorvex_test_SoftHsmProbe_openSession(JNIEnv* env, jclass, jlong slot) {
  CK_FUNCTION_LIST_PTR list = module(env);
  if (list == nullptr) return -1;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (list->C_OpenSession(unsignedOf(slot), CKF_SERIAL_SESSION, NULL_PTR, NULL_PTR, &session) != CKR_OK) return -1;
  return static_cast<jlong>(session);
}

JNIEXPORT jlong JNICALL Java_qorvex_test_SoftHsmProbe_closeSession(JNIEnv* env, jclass, jlong session) {
  CK_FUNCTION_LIST_PTR list = module(env);
  if (list == nullptr) return -1;
  return static_cast<jlong>(list->C_CloseSession(unsignedOf(session)));
}

// CK_SESSION_INFO.state (CKS_RO_PUBLIC_SESSION 0, CKS_RO_USER_FUNCTIONS 1, ...),
// or -1 when the module does not know the session.
JNIEXPORT jlong JNICALL Java_qorvex_test_SoftHsmProbe_sessionState(JNIEnv* env, jclass, jlong session) {
  CK_FUNCTION_LIST_PTR list = module(env);
  if (list == nullptr) return -1;
  CK_SESSION_INFO info{};
  if (list->C_GetSessionInfo(unsignedOf(session), &info) != CKR_OK) return -1;
  return static_cast<jlong>(info.state);
}

// Every session open in this process. SoftHSM2 does not report a session
// count, but it numbers sessions 1, 2, 3, ... in the order they are opened and
// never hands a number out twice: a session opened now gets a number above
// every session still open, and all below it are asked about in turn.
JNIEXPORT jlongArray JNICALL Java_qorvex_test_SoftHsmProbe_openSessions(JNIEnv* env, jclass, jlong slot) {
  CK_FUNCTION_LIST_PTR list = module(env);
  if (list == nullptr) return nullptr;
  std::vector<CK_SESSION_HANDLE> open;
  {
    ProbeSession marker(list, unsignedOf(slot));
    if (!marker.open) return nullptr;
    for (CK_SESSION_HANDLE session = 1; session < marker.handle; ++session) {
      CK_SESSION_INFO info{};
      if (list->C_GetSessionInfo(session, &info) == CKR_OK) open.push_back(session);
    }
  }
  return longArray(env, open);
}

// {CKA_MODULUS, CKA_PUBLIC_EXPONENT} of the first public key with this
// CKA_ID, read in a session of the probe's own; null when there is none.
JNIEXPORT jobjectArray JNICALL Java_qorvex_test_SoftHsmProbe_rsaPublicKey(JNIEnv* env, jclass, jlong slot,
                                                                       jbyteArray id) {
  CK_FUNCTION_LIST_PTR list = module(env);
  if (list == nullptr) return nullptr;
  std::vector<unsigned char> keyId = bytesOf(env, id);
  ProbeSession session(list, unsignedOf(slot));
  if (!session.open) return nullptr;

  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_ATTRIBUTE search[] = {
      {CKA_CLASS, &keyClass, sizeof keyClass},
      {CKA_ID, keyId.data(), static_cast<CK_ULONG>(keyId.size())},
  };
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_ULONG found = 0;
  if (list->C_FindObjectsInit(session.handle, search, 2) != CKR_OK) return nullptr;
  CK_RV rv = list->C_FindObjects(session.handle, &key, 1, &found);
  list->C_FindObjectsFinal(session.handle);
  if (rv != CKR_OK || found != 1) return nullptr;

  CK_ATTRIBUTE read[] = {{CKA_MODULUS, NULL_PTR, 0}, {CKA_PUBLIC_EXPONENT, NULL_PTR, 0}};
  if (list->C_GetAttributeValue(session.handle, key, read, 2) != CKR_OK) return nullptr;
  std::vector<std::vector<unsigned char>> values = {std::vector<unsigned char>(read[0].ulValueLen),
                                                    std::vector<unsigned char>(read[1].ulValueLen)};
  read[0].pValue = values[0].data();
  read[1].pValue = values[1].data();
  if (list->C_GetAttributeValue(session.handle, key, read, 2) != CKR_OK) return nullptr;
  values[0].resize(read[0].ulValueLen);
  values[1].resize(read[1].ulValueLen);
  return byteArrays(env, values);
}

}  // extern "C"
