// Token.sign and decrypt: one single-part RSA PKCS #1 v1.5 operation with a
// private key chosen by index, in a session that login opened. Nothing here
// takes heap memory: area, mechanism, template and handles live in the frames.
#include "qorvex_Token.h"
#include "token/java_boundary.h"
#include "token/token_native.h"

namespace {

// What tells signing and decryption apart.
struct KeyOperation {
  CK_C_SignInit CK_FUNCTION_LIST::*init;  // C_SignInit and C_DecryptInit share a signature
  CK_C_Sign CK_FUNCTION_LIST::*run;       // and so do C_Sign and C_Decrypt
  const char* readyTrace;
  const char* doneTrace;
  const char* failureLine;
};

// The trace points are empty for decryption, which marks no steps.
const KeyOperation signing = {&CK_FUNCTION_LIST::C_SignInit, &CK_FUNCTION_LIST::C_Sign, "Ready to sign", "sign ok",
                              "Sign failed %s=%d\n"};
const KeyOperation decryption = {&CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt, nullptr, nullptr,
                                 "Decrypt failed %s=%d\n"};

CK_RV runWithKey(const KeyOperation& operation, CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength,
                 CK_BYTE_PTR output, CK_ULONG_PTR outputLength, CK_ULONG keyIndex) {
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  if (selectRsaKey(session, CKO_PRIVATE_KEY, keyIndex, &key) != CKR_OK) return noSuchKey;
  if (operation.readyTrace != nullptr) trace("%s", operation.readyTrace);

  CK_MECHANISM mechanism = {CKM_RSA_PKCS, NULL_PTR, 0};
  CK_RV rv = callModule(operation.init, session, &mechanism, key);
  if (rv == CKR_OK) rv = callModule(operation.run, session, data, dataLength, output, outputLength);
  if (rv != CKR_OK) {
    // Diagnostics print results as 32-bit numbers, vendor results negative.
    printLine(operation.failureLine, rvName(rv), signed32(rv));
    return rv;
  }
  if (operation.doneTrace != nullptr) trace("%s", operation.doneTrace);
  return CKR_OK;
}

jbyteArray runForJava(const KeyOperation& operation, JNIEnv* env, jint sessionHandle, jbyteArray data,
                      jint keyIndex) {
  if (!moduleBound() || data == nullptr) return nullptr;
  BorrowedBytes input(env, data);
  if (!input.ok()) return nullptr;
  CK_BYTE output[keyOperationCapacity];
  // Both announce the whole area: a module that wants room for a full modulus
  // gets it, and a too-small answer never leaves the operation hanging.
  CK_ULONG outputLength = keyOperationCapacity;
  const CK_SESSION_HANDLE session = moduleSession(fromJavaUnsigned(sessionHandle));
  CK_RV rv = runWithKey(operation, session, input.data(), input.length(), output, &outputLength,
                        fromJavaUnsigned(keyIndex));
  input.release();
  if (rv != CKR_OK) return nullptr;
  // A module that claims more than the area holds is not believed.
  if (outputLength > keyOperationCapacity) return nullptr;
  return newByteArray(env, output, outputLength);
}

}  // namespace

CK_RV signWithKey(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR output,
                  CK_ULONG_PTR outputLength, CK_ULONG keyIndex) {
  return runWithKey(signing, session, data, dataLength, output, outputLength, keyIndex);
}

CK_RV decryptWithKey(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR output,
                     CK_ULONG_PTR outputLength, CK_ULONG keyIndex) {
  return runWithKey(decryption, session, data, dataLength, output, outputLength, keyIndex);
}

// static byte[] sign(int unused, int session, byte[] data, int keyIndex): the
// signature of data with the keyIndex-th RSA private key, or null.
JNIEXPORT jbyteArray JNICALL Java_qorvex_Token_sign(JNIEnv* env, jclass, jint, jint session, jbyteArray data,
                                                    jint keyIndex) {
  return runForJava(signing, env, session, data, keyIndex);
}

// static byte[] decrypt(int unused, int session, byte[] data, int keyIndex):
// the plaintext of data with the keyIndex-th RSA private key, or null.
JNIEXPORT jbyteArray JNICALL Java_qorvex_Token_decrypt(JNIEnv* env, jclass, jint, jint session, jbyteArray data,
                                                       jint keyIndex) {
  return runForJava(decryption, env, session, data, keyIndex);
}
