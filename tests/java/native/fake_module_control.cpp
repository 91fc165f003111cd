// Lets a Java test script the fake module that the library under test loads:
// the same fake_token state, reached from the test's side of the JVM.
#include <jni.h>

#include <string>
#include <vector>

#include "fake_token.h"

namespace {

fake::Bytes bytesOf(JNIEnv* env, jbyteArray array) {
  const jsize length = env->GetArrayLength(array);
  fake::Bytes bytes(static_cast<std::size_t>(length));
  env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(bytes.data()));
  return bytes;
}

CK_ULONG unsignedOf(jlong value) { return static_cast<CK_ULONG>(value); }

}  // namespace

extern "C" {

// Back to an empty module that is initialised, so that a library bound to it
// earlier in the JVM keeps working.
JNIEXPORT void JNICALL Java_qorvex_test_FakeModule_reset(JNIEnv*, jclass) {
  fake::reset();
  fake::functionList()->C_Initialize(NULL_PTR);
}

JNIEXPORT void JNICALL Java_qorvex_test_FakeModule_addSlot(JNIEnv*, jclass, jlong slotId, jboolean tokenPresent) {
  fake::addSlot(unsignedOf(slotId), tokenPresent == JNI_TRUE);
}

JNIEXPORT jlong JNICALL Java_qorvex_test_FakeModule_addRsaPrivateKey(JNIEnv* env, jclass, jlong slotId,
                                                                   jbyteArray id) {
  return static_cast<jlong>(fake::slot(unsignedOf(slotId)).addRsaPrivateKey(bytesOf(env, id)));
}

JNIEXPORT void JNICALL Java_qorvex_test_FakeModule_setNextSessionHandle(JNIEnv*, jclass, jlong session) {
  fake::setNextSessionHandles({unsignedOf(session)});
}

JNIEXPORT jbyteArray JNICALL Java_qorvex_test_FakeModule_expectedSignature(JNIEnv* env, jclass, jlong key,
                                                                         jbyteArray input) {
  const fake::Bytes signature = fake::expectedSignature(unsignedOf(key), bytesOf(env, input));
  jbyteArray result = env->NewByteArray(static_cast<jsize>(signature.size()));
  env->SetByteArrayRegion(result, 0, static_cast<jsize>(signature.size()),
                          reinterpret_cast<const jbyte*>(signature.data()));
  return result;
}

JNIEXPORT jboolean JNICALL Java_qorvex_test_FakeModule_sessionOpen(JNIEnv*, jclass, jlong session) {
  return fake::sessionOpen(unsignedOf(session)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_qorvex_test_FakeModule_acceptRepeatedInitialize(JNIEnv*, jclass, jboolean on) {
  fake::acceptRepeatedInitialize(on == JNI_TRUE);
}

JNIEXPORT void JNICALL Java_qorvex_test_FakeModule_handOutWideSessionHandles(JNIEnv*, jclass, jboolean on) {
  fake::handOutWideSessionHandles(on == JNI_TRUE);
}

JNIEXPORT jint JNICALL Java_qorvex_test_FakeModule_openSessionCount(JNIEnv*, jclass) {
  return static_cast<jint>(fake::openSessionCount());
}

}  // extern "C"

// Control calls of the provider's tests: public keys and certificates, installed
// signatures, taking the token out and back, the call log by name, failures.
namespace {

// The call of that name ("C_Sign"); false, with an IllegalArgumentException
// pending, for a name the fake does not know: a misspelt name must fail the
// test, not count as a call that never happens.
bool callNamed(JNIEnv* env, jstring name, fake::Call* call) {
  const char* chars = name != nullptr ? env->GetStringUTFChars(name, nullptr) : nullptr;
  if (chars == nullptr) {
    if (!env->ExceptionCheck()) env->ThrowNew(env->FindClass("java/lang/IllegalArgumentException"), "no call name");
    return false;
  }
  const std::string wanted(chars);
  env->ReleaseStringUTFChars(name, chars);
  for (int i = 0; i < static_cast<int>(fake::Call::Unsupported); i++) {
    *call = static_cast<fake::Call>(i);
    if (wanted == fake::callName(*call)) return true;
  }
  env->ThrowNew(env->FindClass("java/lang/IllegalArgumentException"), ("unknown call " + wanted).c_str());
  return false;
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_qorvex_test_FakeModule_addRsaPublicKey(JNIEnv* env, jclass, jlong slotId, jbyteArray id) {
  return static_cast<jlong>(fake::slot(unsignedOf(slotId)).addRsaPublicKey(bytesOf(env, id)));
}

JNIEXPORT jlong JNICALL Java_qorvex_test_FakeModule_addCertificate(JNIEnv* env, jclass, jlong slotId, jbyteArray id,
                                                                 jbyteArray der) {
  return static_cast<jlong>(fake::slot(unsignedOf(slotId)).addCertificate(bytesOf(env, id), bytesOf(env, der)));
}

JNIEXPORT void JNICALL Java_qorvex_test_FakeModule_setSignature(JNIEnv* env, jclass, jlong key, jbyteArray input,
                                                              jbyteArray signature) {
  fake::setSignature(unsignedOf(key), bytesOf(env, input), bytesOf(env, signature));
}

JNIEXPORT void JNICALL Java_qorvex_test_FakeModule_removeToken(JNIEnv*, jclass, jlong slotId) {
  fake::slot(unsignedOf(slotId)).removeToken();
}

JNIEXPORT void JNICALL Java_qorvex_test_FakeModule_insertToken(JNIEnv*, jclass, jlong slotId) {
  fake::slot(unsignedOf(slotId)).insertToken();
}

JNIEXPORT jint JNICALL Java_qorvex_test_FakeModule_callCount(JNIEnv* env, jclass, jstring name) {
  fake::Call call;
  if (!callNamed(env, name, &call)) return 0;
  return static_cast<jint>(fake::callCount(call));
}

JNIEXPORT void JNICALL Java_qorvex_test_FakeModule_clearLog(JNIEnv*, jclass) { fake::clearLog(); }

JNIEXPORT void JNICALL Java_qorvex_test_FakeModule_failCall(JNIEnv* env, jclass, jstring name, jlong rv, jint times,
                                                          jint skip) {
  fake::Call call;
  if (!callNamed(env, name, &call)) return;
  fake::failCall(call, unsignedOf(rv), fake::times(static_cast<unsigned>(times)), static_cast<unsigned>(skip));
}

// The slot's description and the token's serial number, which by default name the slot ID: two
// slots given the same are one token seen again, by another process.
JNIEXPORT void JNICALL Java_qorvex_test_FakeModule_setTokenIdentity(JNIEnv* env, jclass, jlong slotId,
                                                                  jstring description, jstring serial) {
  const char* descriptionText = env->GetStringUTFChars(description, nullptr);
  const char* serialText = env->GetStringUTFChars(serial, nullptr);
  fake::slot(unsignedOf(slotId)).setDescription(descriptionText).setSerial(serialText);
  env->ReleaseStringUTFChars(serial, serialText);
  env->ReleaseStringUTFChars(description, descriptionText);
}

}  // extern "C"
