#include "token/java_boundary.h"

BorrowedBytes::BorrowedBytes(JNIEnv* env, jbyteArray array) : env_(env), array_(array) {
  if (array_ == nullptr) return;
  elements_ = env_->GetByteArrayElements(array_, nullptr);
  if (elements_ == nullptr) return;
  length_ = static_cast<CK_ULONG>(static_cast<uint32_t>(env_->GetArrayLength(array_)));
}

void BorrowedBytes::release() {
  if (elements_ == nullptr) return;
  env_->ReleaseByteArrayElements(array_, elements_, 0);
  elements_ = nullptr;
}

jbyteArray newByteArray(JNIEnv* env, const CK_BYTE* bytes, CK_ULONG length) {
  if (length > CK_ULONG{0x7FFFFFFFUL}) return nullptr;
  const auto size = static_cast<jsize>(length);
  jbyteArray array = env->NewByteArray(size);
  if (array == nullptr) return nullptr;
  env->SetByteArrayRegion(array, 0, size, reinterpret_cast<const jbyte*>(bytes));
  return array;
}

jintArray newIntArray(JNIEnv* env, const jint* values, jsize count) {
  jintArray array = env->NewIntArray(count);
  if (array == nullptr) return nullptr;
  // An empty list may have no storage; the VM still gets a valid pointer.
  static const jint none = 0;
  env->SetIntArrayRegion(array, 0, count, values != nullptr ? values : &none);
  return array;
}
