// Token.initialize: the first call a Java program makes.
#include "qorvex_Token.h"
#include "cryptoki/cryptoki_binding.h"

// private static long initialize(int unused), behind Token.initialize(): 0 once
// the module is loaded and initialised, else -1.
JNIEXPORT jlong JNICALL Java_qorvex_Token_initialize(JNIEnv*, jclass, jint) {
  return initializeModule() == CKR_OK ? 0 : -1;
}
