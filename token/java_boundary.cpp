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

namespace {

constexpr std::uint32_t replacementCharacter = 0xFFFD;

// One UTF-16 unit, or a character of the Basic Multilingual Plane, in the
// one to three bytes of modified UTF-8. No zero unit ever reaches here.
char* putUnit(char* out, std::uint32_t unit) {
  if (unit < 0x80) {
    *out++ = static_cast<char>(unit);
  } else if (unit < 0x800) {
    *out++ = static_cast<char>(0xC0 | (unit >> 6));
    *out++ = static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (unit >> 12));
    *out++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (unit & 0x3F));
  }
  return out;
}

char* putCharacter(char* out, std::uint32_t character) {
  if (character < 0x10000) return putUnit(out, character);
  const std::uint32_t offset = character - 0x10000;
  out = putUnit(out, 0xD800 | (offset >> 10));
  return putUnit(out, 0xDC00 | (offset & 0x3FF));
}

}  // namespace

void toModifiedUtf8(const unsigned char* field, std::size_t width, char* out) {
  std::size_t at = 0;
  while (at < width && field[at] != 0) {
    const unsigned lead = field[at++];
    if (lead < 0x80) {
      *out++ = static_cast<char>(lead);
      continue;
    }
    // How many continuation bytes follow the lead, and the range the first of
    // them must lie in: narrower after E0 (overlong), ED (surrogates), F0
    // (overlong) and F4 (above U+10FFFF).
    int following = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    std::uint32_t character = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      following = 1;
      character = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      following = 2;
      character = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      following = 3;
      character = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out = putUnit(out, replacementCharacter);
      continue;
    }
    bool whole = true;
    for (int i = 0; i < following; ++i) {
      // A byte that does not continue the sequence is read again on its own.
      if (at == width || field[at] < low || field[at] > high) {
        whole = false;
        break;
      }
      character = (character << 6) | (field[at++] & 0x3Fu);
      low = 0x80;
      high = 0xBF;
    }
    out = putCharacter(out, whole ? character : replacementCharacter);
  }
  *out = '\0';
}
