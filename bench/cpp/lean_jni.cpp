/*
 * Builds a JNIEnv from a plain function table, in which each JNI handle is simply the address of a
 * preallocated storage block. The constructor fills the table with a trap, then puts the supported
 * functions over it and allocates the blocks. A call through the table finds its LeanJni again
 * through the reserved0 pointer. New arrays and strings take the next block of one of two rings,
 * so a handle stays meaningful only until its ring comes round again.
 */
#include "lean_jni.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace leanjni {

namespace {

// Room of one array: a 1000-byte result of sign or decrypt and a certificate
// of a few kilobytes fit; a larger request fails as an out-of-memory would.
constexpr std::size_t arrayCapacity = 8192;
// Counts the terminating zero, so the longest text is 255 bytes.
constexpr std::size_t textCapacity = 256;
constexpr std::size_t resultSlots = 8;
constexpr std::size_t stringSlots = 16;
const char* const fieldNames[] = {"readerName", "manufacturer", "serialNumber", "label"};
constexpr std::size_t fieldCount = sizeof fieldNames / sizeof fieldNames[0];
const char stringSignature[] = "Ljava/lang/String;";

// Field IDs: addresses of these, one per field.
const int fieldIds[fieldCount] = {};

// Ends the process instead of returning, so no made-up result can reach the caller.
void JNICALL unexpected(JNIEnv*) {
  std::fputs("lean JNIEnv: the library called a JNI function it does not use\n", stderr);
  std::abort();
}

}  // namespace

// One block serves as array, string, class or token; which members mean something depends on the
// function that handed it out.
struct LeanJni::Object {
  // Counts elements, not bytes: of ints for an int array, of bytes for a byte array.
  jsize length = 0;
  jbyte bytes[arrayCapacity];
  jbyte loan[arrayCapacity];
  jint ints[arrayCapacity / sizeof(jint)];
  char text[textCapacity];
  // Handles of the strings stored, not copies of their text, in the order of fieldNames.
  jobject fields[fieldCount] = {};
};

// Stays outside the unnamed namespace because LeanJni befriends leanjni::Entries, which lets these
// static functions reach its private rings.
struct Entries {
  static LeanJni& self(JNIEnv* env) { return *static_cast<LeanJni*>(env->functions->reserved0); }
  static LeanJni::Object& object(const void* handle) {
    return *static_cast<LeanJni::Object*>(const_cast<void*>(handle));
  }

  // Byte and int arrays share this ring: with 8 slots, the ninth array made overwrites the first.
  static LeanJni::Object* nextResult(LeanJni& f) {
    LeanJni::Object* slot = f.results_[f.nextResult_].get();
    f.nextResult_ = (f.nextResult_ + 1) % resultSlots;
    return slot;
  }

  static jclass JNICALL getObjectClass(JNIEnv* env, jobject) {
    return reinterpret_cast<jclass>(self(env).class_.get());
  }

  static jfieldID JNICALL getFieldID(JNIEnv*, jclass, const char* name, const char* signature) {
    if (std::strcmp(signature, stringSignature) != 0) return nullptr;
    for (std::size_t i = 0; i < fieldCount; ++i) {
      if (std::strcmp(name, fieldNames[i]) == 0) {
        // The address itself encodes the index: "serialNumber" yields &fieldIds[2], and
        // setObjectField subtracts fieldIds to get 2 back.
        return reinterpret_cast<jfieldID>(const_cast<int*>(&fieldIds[i]));
      }
    }
    return nullptr;
  }

  static jstring JNICALL newStringUTF(JNIEnv* env, const char* utf) {
    LeanJni& f = self(env);
    LeanJni::Object* slot = f.strings_[f.nextString_].get();
    // The ring advances before the length check, so a text that is refused still uses up a slot.
    f.nextString_ = (f.nextString_ + 1) % stringSlots;
    const std::size_t length = std::strlen(utf);
    if (length >= textCapacity) return nullptr;
    std::memcpy(slot->text, utf, length + 1);
    return reinterpret_cast<jstring>(slot);
  }

  static void JNICALL setObjectField(JNIEnv*, jobject obj, jfieldID field, jobject value) {
    const auto* id = reinterpret_cast<const int*>(field);
    object(obj).fields[static_cast<std::size_t>(id - fieldIds)] = value;
  }

  static jbyteArray JNICALL newByteArray(JNIEnv* env, jsize length) {
    // Checked before a slot is taken, so a refused request leaves the ring as it was.
    if (length < 0 || static_cast<std::size_t>(length) > arrayCapacity) return nullptr;
    LeanJni::Object* slot = nextResult(self(env));
    slot->length = length;
    // A new Java array reads as zeros, but a reused slot still holds its former content. Clearing
    // only the requested length keeps small arrays cheap.
    std::memset(slot->bytes, 0, static_cast<std::size_t>(length));
    return reinterpret_cast<jbyteArray>(slot);
  }

  static jintArray JNICALL newIntArray(JNIEnv* env, jsize length) {
    // The limit is in elements: 8192 / 4 = 2048 ints.
    if (length < 0 || static_cast<std::size_t>(length) > arrayCapacity / sizeof(jint)) return nullptr;
    LeanJni::Object* slot = nextResult(self(env));
    slot->length = length;
    std::memset(slot->ints, 0, static_cast<std::size_t>(length) * sizeof(jint));
    return reinterpret_cast<jintArray>(slot);
  }

  static void JNICALL setByteArrayRegion(JNIEnv*, jbyteArray array, jsize start, jsize length, const jbyte* from) {
    LeanJni::Object& target = object(array);
    if (start < 0 || length < 0 || start + length > target.length) std::abort();
    std::memcpy(target.bytes + start, from, static_cast<std::size_t>(length));
  }

  static void JNICALL setIntArrayRegion(JNIEnv*, jintArray array, jsize start, jsize length, const jint* from) {
    LeanJni::Object& target = object(array);
    if (start < 0 || length < 0 || start + length > target.length) std::abort();
    std::memcpy(target.ints + start, from, static_cast<std::size_t>(length) * sizeof(jint));
  }

  // Lends a copy, as HotSpot does for byte[] elements, and copies it back on release.
  static jbyte* JNICALL getByteArrayElements(JNIEnv*, jbyteArray array, jboolean* isCopy) {
    LeanJni::Object& source = object(array);
    // Each array has a single loan area, so borrowing again before the release overwrites changes
    // made in the first loan.
    std::memcpy(source.loan, source.bytes, static_cast<std::size_t>(source.length));
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    return source.loan;
  }

  static void JNICALL releaseByteArrayElements(JNIEnv*, jbyteArray array, jbyte* elements, jint mode) {
    LeanJni::Object& source = object(array);
    if (elements != source.loan) std::abort();
    // Mode 0 and JNI_COMMIT both copy back; JNI_ABORT drops the changes.
    if (mode != JNI_ABORT) std::memcpy(source.bytes, source.loan, static_cast<std::size_t>(source.length));
  }

  static jsize JNICALL getArrayLength(JNIEnv*, jarray array) { return object(array).length; }
};

LeanJni::LeanJni() : table_{}, env_{} {
  using Slot = void(JNICALL*)(JNIEnv*);
  const Slot trap = &unexpected;
  auto* slots = reinterpret_cast<unsigned char*>(&table_);
  // The first four entries are reserved pointers, the rest functions.
  for (std::size_t slot = 4; slot < sizeof table_ / sizeof(Slot); ++slot) {
    // Copied as raw bytes because every table entry has its own function type.
    std::memcpy(slots + slot * sizeof(Slot), &trap, sizeof trap);
  }
  // The table keeps this object's address, which holds because LeanJni cannot be copied.
  table_.reserved0 = this;
  table_.GetObjectClass = &Entries::getObjectClass;
  table_.GetFieldID = &Entries::getFieldID;
  table_.NewStringUTF = &Entries::newStringUTF;
  table_.SetObjectField = &Entries::setObjectField;
  table_.NewByteArray = &Entries::newByteArray;
  table_.NewIntArray = &Entries::newIntArray;
  table_.SetByteArrayRegion = &Entries::setByteArrayRegion;
  table_.SetIntArrayRegion = &Entries::setIntArrayRegion;
  table_.GetByteArrayElements = &Entries::getByteArrayElements;
  table_.ReleaseByteArrayElements = &Entries::releaseByteArrayElements;
  table_.GetArrayLength = &Entries::getArrayLength;
  env_.functions = &table_;

  for (std::size_t i = 0; i < resultSlots; ++i) results_.push_back(std::make_unique<Object>());
  for (std::size_t i = 0; i < stringSlots; ++i) strings_.push_back(std::make_unique<Object>());
  class_ = std::make_unique<Object>();
  tokenStorage_ = std::make_unique<Object>();
  token_ = reinterpret_cast<jobject>(tokenStorage_.get());
}

// Defined here, where Object is complete, as the unique_ptr members need for deletion.
LeanJni::~LeanJni() = default;

jbyteArray LeanJni::byteArray(const std::vector<unsigned char>& bytes) {
  if (bytes.size() > arrayCapacity) std::abort();
  auto array = std::make_unique<Object>();
  array->length = static_cast<jsize>(bytes.size());
  if (!bytes.empty()) std::memcpy(array->bytes, bytes.data(), bytes.size());
  // The vector may move its pointers as it grows, but the objects stay put, so handles given out
  // earlier remain valid.
  arguments_.push_back(std::move(array));
  return reinterpret_cast<jbyteArray>(arguments_.back().get());
}

// Returns a copy, which outlives the reuse of the slot.
std::vector<unsigned char> LeanJni::bytes(jbyteArray array) const {
  const Object& source = Entries::object(array);
  const auto* first = reinterpret_cast<const unsigned char*>(source.bytes);
  return std::vector<unsigned char>(first, first + source.length);
}

std::vector<jint> LeanJni::ints(jintArray array) const {
  const Object& source = Entries::object(array);
  return std::vector<jint>(source.ints, source.ints + source.length);
}

std::string LeanJni::fieldText(const std::string& field) const {
  for (std::size_t i = 0; i < fieldCount; ++i) {
    if (field == fieldNames[i] && tokenStorage_->fields[i] != nullptr) {
      // Reads the string's slot as it is now: after 16 further strings it holds a later text.
      return Entries::object(tokenStorage_->fields[i]).text;
    }
  }
  return {};
}

}  // namespace leanjni
