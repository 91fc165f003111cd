// Lets a Java test script the fake module that the library under test loads:
// the same fake_token state, reached from the test's side of the JVM.
#include <jni.h>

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

JNIEXPORT jint JNICALL Java_qorvex_test_FakeModule_openSessionCount(JNIEnv*, jclass) {
  return static_cast<jint>(fake::openSessionCount());
}

}  // extern "C"
