// The floor that Token is measured against: the module calls of one Token
// call, made in a native loop inside the same JVM. It loads
// the module by the same bare name as kelvane (the process then holds one
// instance of it, which kelvane has already initialised) and links nothing of
// kelvane. Benchmark-only; kelvane neither contains nor exports any of it.
#include <dlfcn.h>
#include <jni.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qorvex_bench_RawModuleLoop.h"

namespace {

CK_FUNCTION_LIST_PTR module = nullptr;

// The same capacities as kelvane's: 20 handles per search, a 1000-byte output
// area announced whole, and input of at most the area's size.
constexpr CK_ULONG searchCapacity = 20;
constexpr CK_ULONG outputCapacity = 1000;

struct Operation {
  CK_C_SignInit CK_FUNCTION_LIST::*init;
  CK_C_Sign CK_FUNCTION_LIST::*run;
  const char* initName;
  const char* runName;
};
const Operation signing = {&CK_FUNCTION_LIST::C_SignInit, &CK_FUNCTION_LIST::C_Sign, "C_SignInit", "C_Sign"};
const Operation decryption = {&CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt, "C_DecryptInit",
                              "C_Decrypt"};

void throwState(JNIEnv* env, const char* what, CK_RV rv) {
  char message[96];
  std::snprintf(message, sizeof message, "%s answered 0x%lx", what, static_cast<unsigned long>(rv));
  jclass type = env->FindClass("java/lang/IllegalStateException");
  if (type != nullptr) env->ThrowNew(type, message);
}

// Sessions and key handles travel as Java longs holding the module's own value,
// which may be wider than 32 bits (OpenSC's are heap addresses).
CK_ULONG handleOf(jlong handle) { return static_cast<CK_ULONG>(static_cast<uint64_t>(handle)); }
jlong javaHandle(CK_ULONG handle) { return static_cast<jlong>(static_cast<uint64_t>(handle)); }

// kelvane's search: one handle per C_FindObjects, at most 20, always ended.
CK_ULONG findObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* searchTemplate, CK_OBJECT_HANDLE* handles) {
  module->C_FindObjectsInit(session, searchTemplate, 2);
  CK_ULONG stored = 0;
  while (stored < searchCapacity) {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    if (module->C_FindObjects(session, &handle, 1, &found) != CKR_OK || found == 0) break;
    handles[stored++] = handle;
  }
  module->C_FindObjectsFinal(session);
  return stored;
}

CK_ULONG findRsaKeys(CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass, CK_OBJECT_HANDLE* handles) {
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &keyType, sizeof keyType}};
  return findObjects(session, keyTemplate, handles);
}

CK_ULONG findPrivateKeys(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handles) {
  return findRsaKeys(session, CKO_PRIVATE_KEY, handles);
}

bool bound(JNIEnv* env) {
  if (module != nullptr) return true;
  throwState(env, "bind() was not called: the module", CKR_CRYPTOKI_NOT_INITIALIZED);
  return false;
}

CK_SLOT_ID slotOf(jint slot) { return static_cast<CK_SLOT_ID>(static_cast<uint32_t>(slot)); }

constexpr std::size_t pinCapacity = 64;

// Copies the PIN into the loop's own buffer; its length, or -1 with an
// exception pending when it does not fit.
jsize copyPin(JNIEnv* env, jbyteArray pin, CK_UTF8CHAR (&bytes)[pinCapacity]) {
  const jsize length = env->GetArrayLength(pin);
  if (length < 0 || static_cast<std::size_t>(length) > pinCapacity) {
    throwState(env, "the PIN is too long for the loop: C_Login", CKR_PIN_LEN_RANGE);
    return -1;
  }
  env->GetByteArrayRegion(pin, 0, length, reinterpret_cast<jbyte*>(bytes));
  return length;
}

// A read-only session on the slot; false, with an exception pending, when the
// module refuses it.
bool openSession(JNIEnv* env, jint slot, CK_SESSION_HANDLE& session) {
  const CK_RV rv = module->C_OpenSession(slotOf(slot), CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv == CKR_OK) return true;
  throwState(env, "C_OpenSession", rv);
  return false;
}

// A read-only session on the slot with the user logged in; false, with the
// session closed again and an exception pending, when either call fails.
bool openLoggedInSession(JNIEnv* env, jint slot, CK_UTF8CHAR (&pin)[pinCapacity], jsize pinLength,
                         bool alreadyLoggedInCounts, CK_SESSION_HANDLE& session) {
  if (!openSession(env, slot, session)) return false;
  const CK_RV rv = module->C_Login(session, CKU_USER, pin, static_cast<CK_ULONG>(pinLength));
  if (rv == CKR_OK || (alreadyLoggedInCounts && rv == CKR_USER_ALREADY_LOGGED_IN)) return true;
  module->C_CloseSession(session);
  throwState(env, "C_Login", rv);
  return false;
}

// Runs `count` operations and leaves the output of the last in `lastOutput`;
// returns its length. With `search` each operation first finds the key at
// index `key`, as kelvane does; without, `key` is a handle found once before.
jint runLoop(JNIEnv* env, const Operation& operation, bool search, jlong sessionHandle, jbyteArray input, jlong key,
             jint count, jbyteArray lastOutput) {
  if (!bound(env)) return -1;
  const jsize inputLength = env->GetArrayLength(input);
  if (inputLength < 0 || static_cast<CK_ULONG>(inputLength) > outputCapacity) {
    throwState(env, "the input is too long for the area: the loop", CKR_DATA_LEN_RANGE);
    return -1;
  }
  CK_BYTE data[outputCapacity];
  env->GetByteArrayRegion(input, 0, inputLength, reinterpret_cast<jbyte*>(data));
  const CK_SESSION_HANDLE session = handleOf(sessionHandle);
  CK_BYTE output[outputCapacity];
  CK_ULONG outputLength = 0;

  for (jint i = 0; i < count; ++i) {
    CK_OBJECT_HANDLE keyHandle = handleOf(key);
    if (search) {
      CK_OBJECT_HANDLE handles[searchCapacity];
      const CK_ULONG found = findPrivateKeys(session, handles);
      const CK_ULONG index = handleOf(key);
      if (key < 0 || index >= found) {
        throwState(env, "the key search found too few keys: C_FindObjects", CKR_KEY_HANDLE_INVALID);
        return -1;
      }
      keyHandle = handles[index];
    }
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = (module->*operation.init)(session, &mechanism, keyHandle);
    if (rv != CKR_OK) {
      throwState(env, operation.initName, rv);
      return -1;
    }
    outputLength = outputCapacity;
    rv = (module->*operation.run)(session, data, static_cast<CK_ULONG>(inputLength), output, &outputLength);
    if (rv != CKR_OK) {
      throwState(env, operation.runName, rv);
      return -1;
    }
  }
  if (outputLength > outputCapacity) outputLength = outputCapacity;
  const auto length = static_cast<jsize>(outputLength);
  if (lastOutput != nullptr && env->GetArrayLength(lastOutput) >= length) {
    env->SetByteArrayRegion(lastOutput, 0, length, reinterpret_cast<const jbyte*>(output));
  }
  return length;
}

}  // namespace

JNIEXPORT jint JNICALL Java_qorvex_bench_RawModuleLoop_bind(JNIEnv* env, jclass) {
  void* library = dlopen("OmbrelPKCS11.dll", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    throwState(env, "dlopen of OmbrelPKCS11.dll", CKR_FUNCTION_FAILED);
    return -1;
  }
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  if (getFunctionList == nullptr) {
    throwState(env, "dlsym of C_GetFunctionList", CKR_FUNCTION_FAILED);
    return -1;
  }
  CK_RV rv = getFunctionList(&module);
  if (rv != CKR_OK || module == nullptr) {
    module = nullptr;
    throwState(env, "C_GetFunctionList", rv);
    return -1;
  }
  return 0;
}

JNIEXPORT jlong JNICALL Java_qorvex_bench_RawModuleLoop_initializeAgain(JNIEnv*, jclass) {
  return module == nullptr ? -1 : static_cast<jlong>(module->C_Initialize(nullptr));
}

JNIEXPORT jlong JNICALL Java_qorvex_bench_RawModuleLoop_findPrivateKey(JNIEnv* env, jclass, jlong session, jint index) {
  if (!bound(env)) return -1;
  CK_OBJECT_HANDLE handles[searchCapacity];
  const CK_ULONG found = findPrivateKeys(handleOf(session), handles);
  const auto position = static_cast<CK_ULONG>(static_cast<uint32_t>(index));
  if (position >= found) return -1;
  return javaHandle(handles[position]);
}

JNIEXPORT jint JNICALL Java_qorvex_bench_RawModuleLoop_signSearching(JNIEnv* env, jclass, jlong session,
                                                                     jbyteArray input, jint keyIndex, jint count,
                                                                     jbyteArray lastOutput) {
  return runLoop(env, signing, true, session, input, keyIndex, count, lastOutput);
}

JNIEXPORT jint JNICALL Java_qorvex_bench_RawModuleLoop_signCached(JNIEnv* env, jclass, jlong session, jbyteArray input,
                                                                  jlong keyHandle, jint count, jbyteArray lastOutput) {
  return runLoop(env, signing, false, session, input, keyHandle, count, lastOutput);
}

JNIEXPORT jint JNICALL Java_qorvex_bench_RawModuleLoop_decryptSearching(JNIEnv* env, jclass, jlong session,
                                                                        jbyteArray input, jint keyIndex, jint count,
                                                                        jbyteArray lastOutput) {
  return runLoop(env, decryption, true, session, input, keyIndex, count, lastOutput);
}

JNIEXPORT jint JNICALL Java_qorvex_bench_RawModuleLoop_decryptCached(JNIEnv* env, jclass, jlong session,
                                                                     jbyteArray input, jlong keyHandle, jint count,
                                                                     jbyteArray lastOutput) {
  return runLoop(env, decryption, false, session, input, keyHandle, count, lastOutput);
}

// The module calls of getTokens: the slot count, the list, each slot's record.
// Returns the number of slots holding a token.
JNIEXPORT jint JNICALL Java_qorvex_bench_RawModuleLoop_slotListLoop(JNIEnv* env, jclass, jint count) {
  if (!bound(env)) return -1;
  jint present = 0;
  for (jint i = 0; i < count; ++i) {
    CK_ULONG slotCount = 0;
    CK_RV rv = module->C_GetSlotList(CK_FALSE, nullptr, &slotCount);
    CK_SLOT_ID slots[64];
    if (rv == CKR_OK && slotCount > 64) rv = CKR_BUFFER_TOO_SMALL;
    if (rv == CKR_OK) rv = module->C_GetSlotList(CK_FALSE, slots, &slotCount);
    if (rv != CKR_OK) {
      throwState(env, "C_GetSlotList", rv);
      return -1;
    }
    present = 0;
    CK_SLOT_INFO info{};
    for (CK_ULONG position = 0; position < slotCount; ++position) {
      if (module->C_GetSlotInfo(slots[position], &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0) ++present;
    }
  }
  return present;
}

// The module calls of getTokenInfo: the slot's record, then the token's.
JNIEXPORT jint JNICALL Java_qorvex_bench_RawModuleLoop_tokenInfoLoop(JNIEnv* env, jclass, jint slot, jint count) {
  if (!bound(env)) return -1;
  for (jint i = 0; i < count; ++i) {
    CK_SLOT_INFO slotInfo{};
    CK_RV rv = module->C_GetSlotInfo(slotOf(slot), &slotInfo);
    if (rv != CKR_OK) {
      throwState(env, "C_GetSlotInfo", rv);
      return -1;
    }
    CK_TOKEN_INFO tokenInfo{};
    rv = module->C_GetTokenInfo(slotOf(slot), &tokenInfo);
    if (rv != CKR_OK) {
      throwState(env, "C_GetTokenInfo", rv);
      return -1;
    }
  }
  return 0;
}

// The module calls of getCert whose first open succeeds: a session, the key
// search, the key's CKA_ID (length, then value), the certificate search, its
// lengths and values, the close. Returns the certificate's length.
JNIEXPORT jint JNICALL Java_qorvex_bench_RawModuleLoop_certificateLoop(JNIEnv* env, jclass, jint slot, jint keyIndex,
                                                                       jint count) {
  if (!bound(env)) return -1;
  static CK_BYTE idBlock[256];
  static CK_BYTE valueBlock[16384];
  CK_ULONG certificateLength = 0;
  for (jint i = 0; i < count; ++i) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!openSession(env, slot, session)) return -1;
    CK_OBJECT_HANDLE handles[searchCapacity];
    const CK_ULONG keys = findRsaKeys(session, CKO_PUBLIC_KEY, handles);
    const auto index = static_cast<CK_ULONG>(static_cast<uint32_t>(keyIndex));
    CK_ATTRIBUTE idAttribute = {CKA_ID, nullptr, 0};
    CK_RV rv = CKR_OK;
    if (index < keys) rv = module->C_GetAttributeValue(session, handles[index], &idAttribute, 1);
    CK_BYTE keyId[100];
    if (index >= keys || rv != CKR_OK || idAttribute.ulValueLen > sizeof keyId) {
      module->C_CloseSession(session);
      throwState(env, "reading the key's CKA_ID: C_GetAttributeValue", rv);
      return -1;
    }
    idAttribute.pValue = keyId;
    module->C_GetAttributeValue(session, handles[index], &idAttribute, 1);
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE certificateTemplate[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                          {CKA_ID, keyId, idAttribute.ulValueLen}};
    const CK_ULONG certificates = findObjects(session, certificateTemplate, handles);
    CK_ATTRIBUTE readTemplate[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    rv = certificates == 0 ? CKR_OBJECT_HANDLE_INVALID
                           : module->C_GetAttributeValue(session, handles[0], readTemplate, 2);
    if (rv == CKR_OK &&
        (readTemplate[0].ulValueLen > sizeof idBlock || readTemplate[1].ulValueLen > sizeof valueBlock)) {
      rv = CKR_BUFFER_TOO_SMALL;
    }
    if (rv == CKR_OK) {
      readTemplate[0].pValue = idBlock;
      readTemplate[1].pValue = valueBlock;
      rv = module->C_GetAttributeValue(session, handles[0], readTemplate, 2);
    }
    module->C_CloseSession(session);
    if (rv != CKR_OK) {
      throwState(env, "reading the certificate: C_GetAttributeValue", rv);
      return -1;
    }
    certificateLength = readTemplate[1].ulValueLen;
  }
  return static_cast<jint>(certificateLength);
}

// The module calls of login and logout: the token's record, a read-only
// session, C_Login as the user, C_Logout, the close.
JNIEXPORT jint JNICALL Java_qorvex_bench_RawModuleLoop_loginLoop(JNIEnv* env, jclass, jint slot, jbyteArray pin,
                                                                 jint count) {
  if (!bound(env)) return -1;
  CK_UTF8CHAR pinBytes[pinCapacity];
  const jsize pinLength = copyPin(env, pin, pinBytes);
  if (pinLength < 0) return -1;
  for (jint i = 0; i < count; ++i) {
    CK_TOKEN_INFO tokenInfo{};
    module->C_GetTokenInfo(slotOf(slot), &tokenInfo);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (!openLoggedInSession(env, slot, pinBytes, pinLength, false, session)) return -1;
    module->C_Logout(session);
    const CK_RV rv = module->C_CloseSession(session);
    if (rv != CKR_OK) {
      throwState(env, "C_CloseSession", rv);
      return -1;
    }
  }
  return 0;
}

// The JNI side of getTokens alone, without the module: a new int[] of two
// slot IDs, filled in one region call.
JNIEXPORT jintArray JNICALL Java_qorvex_bench_RawModuleLoop_intArrayOf(JNIEnv* env, jclass, jint first, jint second) {
  const jint values[] = {first, second};
  jintArray array = env->NewIntArray(2);
  if (array != nullptr) env->SetIntArrayRegion(array, 0, 2, values);
  return array;
}

// The JNI side of getTokenInfo alone, without the module: the object's class,
// then for each of the four fields its ID, a new string of the field's width
// and the store, in the order getTokenInfo uses.
JNIEXPORT jint JNICALL Java_qorvex_bench_RawModuleLoop_fillTokenFields(JNIEnv* env, jclass, jobject token) {
  static const char* const names[] = {"readerName", "manufacturer", "serialNumber", "label"};
  static const char* const texts[] = {
      "SoftHSM slot ID 0x4333ea25                                      ",  // 64 wide
      "SoftHSM project                 ",                                  // 32
      "66fb0407c333ea25",                                                  // 16
      "kelvane-test                    ",                                  // 32
  };
  jclass tokenClass = env->GetObjectClass(token);
  if (tokenClass == nullptr) return -1;
  for (int i = 0; i < 4; ++i) {
    jfieldID field = env->GetFieldID(tokenClass, names[i], "Ljava/lang/String;");
    if (field == nullptr) return -1;
    jstring text = env->NewStringUTF(texts[i]);
    if (text == nullptr) return -1;
    env->SetObjectField(token, field, text);
  }
  return 0;
}

// A logged-in read-only session of the loop's own, for a module that gives each
// C_GetFunctionList caller an instance of its own (the p11-kit proxy and RPC
// client), where kelvane's session handle means nothing. CKR_USER_ALREADY_LOGGED_IN
// counts as logged in: the instances may share one token underneath.
JNIEXPORT jlong JNICALL Java_qorvex_bench_RawModuleLoop_openLoggedIn(JNIEnv* env, jclass, jint slot, jbyteArray pin) {
  if (!bound(env)) return -1;
  CK_UTF8CHAR pinBytes[pinCapacity];
  const jsize pinLength = copyPin(env, pin, pinBytes);
  if (pinLength < 0) return -1;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (!openLoggedInSession(env, slot, pinBytes, pinLength, true, session)) return -1;
  return javaHandle(session);
}

JNIEXPORT jlong JNICALL Java_qorvex_bench_RawModuleLoop_closeSession(JNIEnv*, jclass, jlong session) {
  return module == nullptr ? -1 : static_cast<jlong>(module->C_CloseSession(handleOf(session)));
}
