// Token.getCert: the DER certificate that shares its CKA_ID with the n-th RSA
// public key, read in a session of its own.
#include <memory>
#include <new>

#include "cryptoki/platform.h"
#include "qorvex_Token.h"
#include "token/java_boundary.h"
#include "token/token_native.h"

namespace {

// A heap block of exactly the length a module reported for an attribute.
struct AttributeBlock {
  std::unique_ptr<CK_BYTE[]> bytes;
  bool allocate(CK_ULONG length) {
    // Java arrays are int-indexed, so nothing longer could be returned anyway.
    if (length > CK_ULONG{0x7FFFFFFFUL}) return false;
    bytes.reset(new (std::nothrow) CK_BYTE[length == 0 ? 1 : length]);
    return bytes != nullptr;
  }
};

// Opens the call's own session. A slot that refuses one may be held by
// sessions that another process or a crashed caller left behind: they are all
// closed, and the module gets six seconds to settle before the one retry.
bool openCertificateSession(CK_SLOT_ID slot, jint slotId, CK_SESSION_HANDLE_PTR session) {
  trace("slotID[ %d ] : Open RO session.... ", static_cast<int>(slotId));
  if (openReadOnlySession(slot, session) == CKR_OK) {
    trace(" OK\n");
    return true;
  }
  if (callModule(&CK_FUNCTION_LIST::C_CloseAllSessions, slot) == CKR_OK) forgetSlotSessions(slot);
  trace("slotID[ %d ] : Closing all session and retry open RO session.... ", static_cast<int>(slotId));
#ifndef KELVANE_NO_RETRY_WAIT
  platform::sleepMillis(certificateRetryWaitMillis);
#endif
  CK_RV rv = openReadOnlySession(slot, session);
  if (rv != CKR_OK) {
    trace("error code=%d\n", signed32(rv));
    return false;
  }
  trace(" OK\n");
  trace("session=%d", signed32(*session));
  return true;
}

// Finds the certificate of the key and copies its value into a new byte[];
// null when there is none or it cannot be read.
jbyteArray readCertificate(JNIEnv* env, CK_SESSION_HANDLE session, CK_ULONG keyIndex) {
  CK_BYTE keyId[keyIdCapacity];
  CK_ULONG keyIdLength = 0;
  CK_RV rv = getKeyId(session, keyId, keyIdCapacity, &keyIdLength, keyIndex);
  if (rv != CKR_OK) {
    trace("Get key type fail= %s\n", rvName(rv));
    return nullptr;
  }

  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE certificateTemplate[] = {
      {CKA_CLASS, &certificateClass, sizeof certificateClass},
      {CKA_ID, keyId, keyIdLength},
  };
  CK_OBJECT_HANDLE handles[searchCapacity];
  CK_ULONG found = searchCapacity;
  findObjects(session, certificateTemplate, 2, handles, &found);
  if (found == 0) return nullptr;

  CK_ATTRIBUTE readTemplate[] = {
      {CKA_ID, NULL_PTR, 0},
      {CKA_VALUE, NULL_PTR, 0},
  };
  if (callModule(&CK_FUNCTION_LIST::C_GetAttributeValue, session, handles[0], readTemplate, CK_ULONG{2}) != CKR_OK) {
    return nullptr;
  }
  const CK_ULONG idLength = readTemplate[0].ulValueLen;
  const CK_ULONG valueLength = readTemplate[1].ulValueLen;
  AttributeBlock idBlock;
  AttributeBlock valueBlock;
  if (!idBlock.allocate(idLength) || !valueBlock.allocate(valueLength)) return nullptr;
  readTemplate[0].pValue = idBlock.bytes.get();
  readTemplate[1].pValue = valueBlock.bytes.get();
  rv = callModule(&CK_FUNCTION_LIST::C_GetAttributeValue, session, handles[0], readTemplate, CK_ULONG{2});
  if (rv != CKR_OK) {
    trace(" %s\n", rvName(rv));
    return nullptr;
  }
  // A module that claims to have written more than the block holds is not believed.
  if (readTemplate[1].ulValueLen > valueLength) return nullptr;
  return newByteArray(env, valueBlock.bytes.get(), readTemplate[1].ulValueLen);
}

}  // namespace

// static byte[] getCert(int session, int slotId, int keyIndex): the DER
// certificate of the keyIndex-th RSA public key, or null. `session` is only the
// starting value of the call's own session handle.
JNIEXPORT jbyteArray JNICALL Java_qorvex_Token_getCert(JNIEnv* env, jclass, jint sessionHandle, jint slotId,
                                                       jint keyIndex) {
  if (!moduleBound()) return nullptr;
  CK_SESSION_HANDLE session = fromJavaUnsigned(sessionHandle);
  // With no session of its own the handle could name one the caller holds:
  // nothing is closed then.
  if (!openCertificateSession(fromJavaUnsigned(slotId), slotId, &session)) return nullptr;

  jbyteArray certificate = readCertificate(env, session, fromJavaUnsigned(keyIndex));

  trace("\t Closing session......\n");
  CK_RV rv = callModule(&CK_FUNCTION_LIST::C_CloseSession, session);
  if (rv == CKR_OK) {
    trace(" OK\n");
  } else {
    trace(" %s\n", rvName(rv));
  }
  return certificate;
}
