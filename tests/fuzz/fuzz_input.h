// The byte format of a fuzz input, shared by the fuzzer that reads it and the
// seed writer that makes the first corpus.
//
// An input is a row of sections: a tag byte, a two-byte little-endian length
// and that many bytes (cut short at the end of the input). Sections with the
// same tag are joined; unknown tags are skipped.
//   tag 0        the Java calls, one after the other (Op and its arguments)
//   tag 1        the token model the module answers from when it behaves
//   tag 2 + n    the answers of module function n (Fn), one per call
// A module function whose answers have run out behaves like a plain module.
#pragma once

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzinput {

constexpr std::uint8_t programTag = 0;
constexpr std::uint8_t modelTag = 1;
constexpr std::uint8_t answersTag = 2;

// The module functions the library may call, in the order of their answer sections.
enum class Fn : std::uint8_t {
  GetFunctionList,
  Initialize,
  GetInfo,
  GetSlotList,
  GetSlotInfo,
  GetTokenInfo,
  OpenSession,
  CloseSession,
  CloseAllSessions,
  Login,
  Logout,
  FindObjectsInit,
  FindObjects,
  FindObjectsFinal,
  GetAttributeValue,
  SignInit,
  Sign,
  DecryptInit,
  Decrypt,
};
constexpr std::size_t fnCount = 19;

// Java calls of the program section; a byte past the last one wraps around.
enum class Op : std::uint8_t {
  initialize,
  getTokens,
  isTokenPresent,  // unused, slot
  getTokenInfo,    // unused, slot, mask of Token fields missing from the class
  login,           // unused, slot, PIN array
  logout,          // unused, session
  sign,            // unused, session, data array, key index
  decrypt,         // unused, session, data array, key index
  getCert,         // session, slot, key index
  failJni,         // JNI function, which of its next calls fails
};
constexpr std::size_t opCount = 10;

// Argument selectors, each one byte, some followed by a value.
enum class SlotArg : std::uint8_t { model, raw32, small, listed, minusOne, topBit };  // model/listed/small: + u8, raw32: + u32
enum class SessionArg : std::uint8_t { lastLogin, open, raw32, small, minusOne, topBit };  // open/small/topBit: + u8, raw32: + u32
enum class IndexArg : std::uint8_t { small, raw32, pastSearch, minusOne, intMin };  // small/pastSearch: + u8, raw32: + u32
enum class ArrayArg : std::uint8_t { null, empty, bytes, large, modelPin };  // bytes: + u8 length + bytes; large: + u16 length
constexpr std::uint8_t slotArgCount = 6;
constexpr std::uint8_t sessionArgCount = 6;
constexpr std::uint8_t indexArgCount = 5;
constexpr std::uint8_t arrayArgCount = 5;

// JNI functions a failJni op can make fail, in this order.
constexpr std::uint8_t jniFailureCount = 5;  // NewByteArray, NewIntArray, NewStringUTF, GetByteArrayElements, GetObjectClass

// One answer of a module function starts with a mode byte. 0: behave. Otherwise
// the low five bits choose the result (0: CKR_OK, 30: a u32 follows, 31: a u64
// follows, else an entry of the module's table of results), writesOnFailure
// makes a failing call write its outputs all the same, and lies takes every
// output (counts, lengths, handles, IDs, bytes, texts) from the answers.
constexpr std::uint8_t resultBits = 0x1F;
constexpr std::uint8_t writesOnFailure = 0x20;
constexpr std::uint8_t lies = 0x40;
constexpr std::uint8_t rawResult32 = 30;
constexpr std::uint8_t rawResult64 = 31;

// The results an answer picks from by index; index 0 is CKR_OK.
constexpr CK_RV resultTable[] = {
    CKR_OK,
    CKR_CANCEL,
    CKR_HOST_MEMORY,
    CKR_SLOT_ID_INVALID,
    CKR_GENERAL_ERROR,
    CKR_FUNCTION_FAILED,
    CKR_ARGUMENTS_BAD,
    CKR_ATTRIBUTE_TYPE_INVALID,
    CKR_DATA_LEN_RANGE,
    CKR_DEVICE_REMOVED,
    CKR_FUNCTION_NOT_SUPPORTED,
    CKR_KEY_HANDLE_INVALID,
    CKR_MECHANISM_INVALID,
    CKR_OBJECT_HANDLE_INVALID,
    CKR_OPERATION_ACTIVE,
    CKR_OPERATION_NOT_INITIALIZED,
    CKR_PIN_INCORRECT,
    CKR_SESSION_CLOSED,
    CKR_SESSION_HANDLE_INVALID,
    CKR_SIGNATURE_INVALID,
    CKR_TOKEN_NOT_PRESENT,
    CKR_TOKEN_NOT_RECOGNIZED,
    CKR_USER_ALREADY_LOGGED_IN,
    CKR_BUFFER_TOO_SMALL,
    CKR_CRYPTOKI_NOT_INITIALIZED,
    CKR_CRYPTOKI_ALREADY_INITIALIZED,
    CKR_VENDOR_DEFINED,
    0xFFFFFFFFUL,
    0x100000000UL,  // wider than 32 bits, its low half zero
    ~CK_RV{0},
};
static_assert(sizeof resultTable / sizeof resultTable[0] == rawResult32, "one entry per result index");

// The index of a result of the table (for writing seeds).
constexpr std::uint8_t resultIndex(CK_RV rv) {
  for (std::uint8_t i = 0; i < rawResult32; ++i) {
    if (resultTable[i] == rv) return i;
  }
  return rawResult32;
}

// C_GetFunctionList reads its mode byte differently: bits 0-1 the list handed
// out (GflList), bit 2 a u32 of holes follows (bit n clears the entry of Fn n+1),
// bits 3-7 the result as above.
enum class GflList : std::uint8_t { first, second, null, untouched };
constexpr std::uint8_t gflHoles = 0x04;

// Reads bytes in order; past the end every read gives zeros.
class Stream {
 public:
  void append(const std::uint8_t* data, std::size_t size) { bytes_.insert(bytes_.end(), data, data + size); }
  bool empty() const { return position_ >= bytes_.size(); }
  std::uint8_t u8() { return empty() ? 0 : bytes_[position_++]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) | (static_cast<std::uint32_t>(u16()) << 16); }
  std::uint64_t u64() { return static_cast<std::uint64_t>(u32()) | (static_cast<std::uint64_t>(u32()) << 32); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Builds an input section by section.
class Writer {
 public:
  Writer& u8(std::uint8_t value) {
    pending_.push_back(value);
    return *this;
  }
  Writer& u16(std::uint16_t value) { return u8(static_cast<std::uint8_t>(value)).u8(static_cast<std::uint8_t>(value >> 8)); }
  Writer& u32(std::uint32_t value) {
    return u16(static_cast<std::uint16_t>(value)).u16(static_cast<std::uint16_t>(value >> 16));
  }
  Writer& u64(std::uint64_t value) { return u32(static_cast<std::uint32_t>(value)).u32(static_cast<std::uint32_t>(value >> 32)); }
  Writer& bytes(const std::vector<std::uint8_t>& values) {
    pending_.insert(pending_.end(), values.begin(), values.end());
    return *this;
  }
  // Closes the bytes written since the last call into a section with this tag
  // (several sections where they are longer than a section can be).
  void section(std::uint8_t tag) {
    std::size_t start = 0;
    do {
      const std::size_t length = std::min<std::size_t>(pending_.size() - start, 0xFFFF);
      out_.push_back(tag);
      out_.push_back(static_cast<std::uint8_t>(length));
      out_.push_back(static_cast<std::uint8_t>(length >> 8));
      out_.insert(out_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(start),
                  pending_.begin() + static_cast<std::ptrdiff_t>(start + length));
      start += length;
    } while (start < pending_.size());
    pending_.clear();
  }
  // Adds the finished sections of another writer.
  void append(const Writer& other) { out_.insert(out_.end(), other.out_.begin(), other.out_.end()); }
  void answers(Fn fn) { section(static_cast<std::uint8_t>(answersTag + static_cast<std::uint8_t>(fn))); }
  const std::vector<std::uint8_t>& input() const { return out_; }

 private:
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> out_;
};

// Splits an input into its program, its model and one answer stream per function.
struct Sections {
  Stream program;
  Stream model;
  bool hasModel = false;
  Stream answers[fnCount];

  Sections(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (at + 3 <= size) {
      const std::uint8_t tag = data[at];
      std::size_t length = static_cast<std::size_t>(data[at + 1] | (data[at + 2] << 8));
      at += 3;
      if (length > size - at) length = size - at;
      if (tag == programTag) {
        program.append(data + at, length);
      } else if (tag == modelTag) {
        model.append(data + at, length);
        hasModel = true;
      } else if (tag >= answersTag && tag < answersTag + fnCount) {
        answers[tag - answersTag].append(data + at, length);
      }
      at += length;
    }
  }
};

}  // namespace fuzzinput
