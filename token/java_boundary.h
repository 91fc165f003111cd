// Conversions at the Java boundary: numbers carried bit for bit in Java ints,
// borrowed byte[] elements, array results and fixed-width text fields.
#pragma once

#include <jni.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "cryptoki/cryptoki_binding.h"

// Slot IDs, session handles and key indexes are unsigned 32-bit values that
// travel in Java ints: zero-extended, never sign-extended, where CK_ULONG is
// wider.
inline CK_ULONG fromJavaUnsigned(jint value) { return static_cast<CK_ULONG>(static_cast<uint32_t>(value)); }

// Whether a module's value can travel back to Java in an int.
inline bool fitsJavaUnsigned(CK_ULONG value) { return value <= CK_ULONG{0xFFFFFFFFUL}; }

// The bits of a value that fits, as a Java int (2^31 and above are negative).
inline jint toJavaUnsigned(CK_ULONG value) { return static_cast<jint>(static_cast<uint32_t>(value)); }

// A session handle as login returns it: zero-extended, so never negative and
// never equal to the failure value -1.
inline jlong toJavaHandle(CK_SESSION_HANDLE session) {
  return static_cast<jlong>(static_cast<uint32_t>(session));
}

// The elements of a Java byte[] on loan for one module call. They go back in
// mode 0 (copy back, free) by release(), or by the destructor on any other path.
class BorrowedBytes {
 public:
  BorrowedBytes(JNIEnv* env, jbyteArray array);
  BorrowedBytes(const BorrowedBytes&) = delete;
  BorrowedBytes& operator=(const BorrowedBytes&) = delete;
  ~BorrowedBytes() { release(); }

  // False for a null array or when the VM could not lend the elements.
  bool ok() const { return elements_ != nullptr; }
  CK_BYTE_PTR data() const { return reinterpret_cast<CK_BYTE_PTR>(elements_); }
  CK_ULONG length() const { return length_; }
  void release();

 private:
  JNIEnv* env_;
  jbyteArray array_;
  jbyte* elements_ = nullptr;
  CK_ULONG length_ = 0;
};

// A new byte[] holding `length` bytes; null when the length cannot be a Java
// array length or the VM cannot make the array.
jbyteArray newByteArray(JNIEnv* env, const CK_BYTE* bytes, CK_ULONG length);

// A new int[] holding `count` ints; null when the VM cannot make the array.
jintArray newIntArray(JNIEnv* env, const jint* values, jsize count);

// The text of a fixed-width field as the modified UTF-8 that NewStringUTF
// takes, written to `out` with a terminating zero. The field is read as UTF-8
// up to its first zero byte or its end, never beyond: every character comes out
// as itself (one above U+FFFF as a surrogate pair, each half in three bytes),
// trailing blanks included, and each byte that cannot start a character, or
// starts one that is overlong, a surrogate, above U+10FFFF or cut short (by the
// field's end too), becomes U+FFFD. No input byte yields more than three
// output bytes, so `out` needs 3 * width + 1.
void toModifiedUtf8(const unsigned char* field, std::size_t width, char* out);

// A Java string of a whole fixed-width field, trailing blanks kept.
template <std::size_t N>
jstring newFieldString(JNIEnv* env, const unsigned char (&field)[N]) {
  std::array<char, 3 * N + 1> text;
  toModifiedUtf8(field, N, text.data());
  return env->NewStringUTF(text.data());
}
