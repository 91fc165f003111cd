/*
 * Fakes a JNIEnv so that native code can run in a test without a Java VM. The table in FakeJni
 * sends the implemented JNI functions to Entries; other function slots print a report and abort.
 * An entry finds its FakeJni through reserved0, logs the call with begin(), checks handles with
 * use(), then makes or changes an Object, whose address serves as the Java handle. Misuse by the
 * library is stored as a violation for the test to read, while misuse by the test itself throws. A
 * test makes its values and arms failCall() before running the library, then reads fields, counts
 * and the log.
 */
#include "fake_jni.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace fakejni {

// The order must match kindNames, which is indexed with the numeric value of the kind.
enum class FakeJni::Kind { ByteArray, IntArray, String, Class, Instance };

// The address of a FieldDef is the jfieldID handed to the library, so a definition must stay where
// it is once its class exists.
struct FakeJni::FieldDef {
  const ClassDef* owner;
  std::size_t index;  // position in the owner's fields and in each instance's values
  std::string name;
  std::string signature;
};

// Fields are held through unique_ptr, so growing the vector moves only the pointers and the field
// IDs stay valid.
struct FakeJni::ClassDef {
  std::string name;
  std::vector<std::unique_ptr<FieldDef>> fields;
};

struct FakeJni::FieldValue {
  // Points at the stored Object instead of copying it, so the text stays readable after the
  // library deletes its local reference. Null means either unset or set to null; writes tells the
  // two apart.
  const Object* value = nullptr;
  // Counts accepted stores, including stores of null. Refused ones leave it alone.
  int writes = 0;
};

// One struct for every kind of Java object keeps handle checks to a lookup
// and a kind test. A class handle is a reference to a ClassDef, so that each
// GetObjectClass gives a reference of its own, as in a VM.
struct FakeJni::Object {
  // Decides which members below carry data: bytes, ints or text for arrays and strings, classDef
  // for classes, classDef with values for instances.
  Kind kind;
  int id;
  // True for results of JNI calls, false for values the test made. Only the former count in
  // liveLocalRefs_.
  bool madeByLibrary;
  // Set by DeleteLocalRef. The object itself stays in objects_, so a later use can be reported
  // with its label.
  bool deleted = false;
  std::vector<jbyte> bytes;
  std::vector<jint> ints;
  std::string text;
  const ClassDef* classDef = nullptr;
  // One entry per field of classDef, addressed by FieldDef::index.
  std::vector<FieldValue> values;
};

// Lent elements live in a block with a guard zone behind them; the block is
// kept (poisoned) after release so that a late write or read through the old
// pointer stays inside memory the fake owns and shows up in results.
struct FakeJni::Borrow {
  const Object* array;
  std::unique_ptr<jbyte[]> block;
  // Number of lent elements, without the guard zone. The block is guardBytes longer.
  std::size_t length;
  // Becomes true on a release with mode 0 or JNI_ABORT; JNI_COMMIT leaves the elements lent.
  bool freed = false;
};

namespace {

constexpr std::size_t guardBytes = 16;
constexpr jbyte guardByte = 0x5A;
constexpr jbyte poisonByte = static_cast<jbyte>(0xDD);
const char stringSignature[] = "Ljava/lang/String;";

using Slot = void(JNICALL*)(JNIEnv*);
// Table size counted in pointers, including the reserved ones at the front. The assertions below
// must hold for the constructor to fill the table slot by slot.
constexpr std::size_t slotCount = sizeof(JNINativeInterface_) / sizeof(void*);
static_assert(sizeof(JNINativeInterface_) % sizeof(void*) == 0, "the table is a plain row of pointers");
static_assert(sizeof(Slot) == sizeof(void*), "function pointers fill one table slot each");

// Turns a slot number into text for the abort message, with the function name when it is in the
// list. A slot outside the list still gets its number, so the list may be incomplete without harm.
std::string slotName(std::size_t slot) {
#define KELVANE_FAKE_JNI_SLOT(name) {offsetof(JNINativeInterface_, name) / sizeof(void*), #name}
  // Functions a library of this kind might reach for by mistake.
  static const std::pair<std::size_t, const char*> known[] = {
      KELVANE_FAKE_JNI_SLOT(GetVersion),
      KELVANE_FAKE_JNI_SLOT(FindClass),
      KELVANE_FAKE_JNI_SLOT(Throw),
      KELVANE_FAKE_JNI_SLOT(ThrowNew),
      KELVANE_FAKE_JNI_SLOT(ExceptionOccurred),
      KELVANE_FAKE_JNI_SLOT(ExceptionDescribe),
      KELVANE_FAKE_JNI_SLOT(ExceptionClear),
      KELVANE_FAKE_JNI_SLOT(FatalError),
      KELVANE_FAKE_JNI_SLOT(PushLocalFrame),
      KELVANE_FAKE_JNI_SLOT(PopLocalFrame),
      KELVANE_FAKE_JNI_SLOT(NewGlobalRef),
      KELVANE_FAKE_JNI_SLOT(DeleteGlobalRef),
      KELVANE_FAKE_JNI_SLOT(IsSameObject),
      KELVANE_FAKE_JNI_SLOT(NewLocalRef),
      KELVANE_FAKE_JNI_SLOT(EnsureLocalCapacity),
      KELVANE_FAKE_JNI_SLOT(IsInstanceOf),
      KELVANE_FAKE_JNI_SLOT(GetMethodID),
      KELVANE_FAKE_JNI_SLOT(GetObjectField),
      KELVANE_FAKE_JNI_SLOT(GetStaticFieldID),
      KELVANE_FAKE_JNI_SLOT(GetStaticObjectField),
      KELVANE_FAKE_JNI_SLOT(SetStaticObjectField),
      KELVANE_FAKE_JNI_SLOT(NewString),
      KELVANE_FAKE_JNI_SLOT(GetStringUTFLength),
      KELVANE_FAKE_JNI_SLOT(GetStringUTFChars),
      KELVANE_FAKE_JNI_SLOT(ReleaseStringUTFChars),
      KELVANE_FAKE_JNI_SLOT(NewObjectArray),
      KELVANE_FAKE_JNI_SLOT(GetObjectArrayElement),
      KELVANE_FAKE_JNI_SLOT(SetObjectArrayElement),
      KELVANE_FAKE_JNI_SLOT(GetIntArrayElements),
      KELVANE_FAKE_JNI_SLOT(ReleaseIntArrayElements),
      KELVANE_FAKE_JNI_SLOT(GetByteArrayRegion),
      KELVANE_FAKE_JNI_SLOT(GetIntArrayRegion),
      KELVANE_FAKE_JNI_SLOT(GetJavaVM),
      KELVANE_FAKE_JNI_SLOT(GetStringUTFRegion),
      KELVANE_FAKE_JNI_SLOT(GetPrimitiveArrayCritical),
      KELVANE_FAKE_JNI_SLOT(ReleasePrimitiveArrayCritical),
      KELVANE_FAKE_JNI_SLOT(GetObjectRefType),
  };
#undef KELVANE_FAKE_JNI_SLOT
  std::string name = "table slot " + std::to_string(slot);
  for (const auto& entry : known) {
    if (entry.first == slot) return name + " (" + entry.second + ")";
  }
  return name;
}

// Why a NewStringUTF argument is not modified UTF-8, or empty when it is:
// characters of one to three bytes, each in its shortest form except U+0000
// (C0 80), surrogates one by one, never a four-byte form.
std::string notModifiedUtf8(const std::string& bytes) {
  // Start of the character being checked. It moves on by whole characters, so the messages give
  // byte offsets into the argument.
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    // The high bits of the lead byte give the length, and the remaining bits start the value. For
    // E2 82 AC the lead gives length 3 and value 2; the loop below then makes 0x82 and finally
    // 0x20AC.
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0Fu;
    } else {
      // Reached by continuation bytes (80 to BF) and by leads from F0 up, which is how four-byte
      // forms are refused.
      return "byte " + std::to_string(at) + " cannot start a character";
    }
    // Must come before the loop, which reads length - 1 further bytes. E2 82 alone gives 0 + 3 > 2
    // and stops here.
    if (at + length > bytes.size()) return "the character at byte " + std::to_string(at) + " is cut short";
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(bytes[at + i]);
      if ((next & 0xC0) != 0x80) return "byte " + std::to_string(at + i) + " does not continue a character";
      value = (value << 6) | (next & 0x3Fu);
    }
    // A value that would fit in fewer bytes is refused: C1 81 decodes to 0x41, below 0x80. C0 80
    // decodes to 0 and passes through the exception for zero. Surrogates such as ED A0 80 (0xD800)
    // pass as ordinary three-byte values.
    const bool shortest = length == 1 || (length == 2 && (value >= 0x80 || value == 0)) ||
                          (length == 3 && value >= 0x800);
    if (!shortest) return "the character at byte " + std::to_string(at) + " is overlong";
    at += length;
  }
  return {};
}

// Makes a one-line, printable ASCII form for the log. Quotes and backslashes get a backslash, and
// other bytes outside 0x20 to 0x7E become two hex digits, so a newline shows as \x0a. Going
// through unsigned char keeps bytes from 0x80 up from being negative when they index the hex
// digits.
std::string quoted(const std::string& bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Indexed by Kind, in the same order. The texts appear in labels and violation messages.
const char* const kindNames[] = {"byte[]", "int[]", "String", "class", "object"};

}  // namespace

// The JNI entry points. Each records its call before looking at its
// arguments, so the log keeps the order of calls even when one is refused.
struct Entries {
  // The constructor stores the owning FakeJni in reserved0, which lets these static functions
  // reach their state without a global and lets several fakes exist side by side.
  static FakeJni& self(JNIEnv* env) { return *static_cast<FakeJni*>(env->functions->reserved0); }

  // Every table entry the fake does not implement. All JNI functions take the
  // environment first, which is all this reads.
  template <std::size_t SlotIndex>
  static void JNICALL trap(JNIEnv* env) {
    // The slot number is a template argument because a table entry has no other way to learn which
    // slot it was called through.
    std::string message = "fake JNIEnv: unexpected JNI call through " + slotName(SlotIndex) + "\n";
    // Checked step by step because the environment may itself be the broken part; the slot name is
    // printed in either case.
    if (env != nullptr && env->functions != nullptr && env->functions->reserved0 != nullptr) {
      message += self(env).report();
    }
    // Flushed before abort(), which need not write out buffered streams. Aborting, not returning,
    // matters because the real function may have a result type this one cannot supply.
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
  }

  // Builds one trap instance per index, so element N of the array reports slot N.
  template <std::size_t... I>
  static std::array<Slot, sizeof...(I)> traps(std::index_sequence<I...>) {
    return {{&trap<I>...}};
  }

  // Makes a new class reference on each call, sharing the ClassDef of the object. The library
  // therefore owes a DeleteLocalRef for each result if liveLocalRefs_ is to return to its earlier
  // value.
  static jclass JNICALL getObjectClass(JNIEnv* env, jobject obj) {
    FakeJni& f = self(env);
    Call& call = f.begin(Fn::GetObjectClass, obj, "GetObjectClass(" + f.label(obj) + ")");
    // Asked before the handle check, so a refused call also uses up an occurrence given to
    // failCall().
    const bool fail = f.injected(Fn::GetObjectClass);
    FakeJni::Object* object = f.use(obj, FakeJni::Kind::Instance, "GetObjectClass");
    if (object == nullptr) return nullptr;
    // Unlike the allocation failures, this one returns null without leaving an exception pending.
    if (fail) {
      call.injectedFailure = true;
      return nullptr;
    }
    FakeJni::Object* cls = f.make(FakeJni::Kind::Class, true);
    cls->classDef = object->classDef;
    return static_cast<jclass>(f.finish(call, cls));
  }

  // Looks for an exact match of both name and signature and returns the address of the FieldDef. A
  // failed search leaves NoSuchFieldError pending, as in a VM, and notes the pair in
  // missingFields_.
  static jfieldID JNICALL getFieldID(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
    FakeJni& f = self(env);
    // A std::string must not be built from a null pointer, so null becomes empty here. The log
    // line still tells null from an empty name.
    const std::string fieldName = name != nullptr ? name : "";
    const std::string signature = sig != nullptr ? sig : "";
    Call& call = f.begin(Fn::GetFieldID, clazz,
                         "GetFieldID(" + f.label(clazz) + ", " + (name != nullptr ? quoted(fieldName) : "null") +
                             ", " + (sig != nullptr ? quoted(signature) : "null") + ")");
    call.text = fieldName;
    call.signature = signature;
    // The class is checked before the null arguments, so a call wrong in both ways yields both
    // violations.
    FakeJni::Object* cls = f.use(clazz, FakeJni::Kind::Class, "GetFieldID");
    if (name == nullptr || sig == nullptr) {
      f.violate(Problem::BadHandle, "GetFieldID: null name or signature");
      return nullptr;
    }
    if (cls == nullptr) return nullptr;
    for (const auto& field : cls->classDef->fields) {
      if (field->name == fieldName && field->signature == signature) {
        call.result = field.get();
        return reinterpret_cast<jfieldID>(field.get());
      }
    }
    // Stored as name, space, signature, for example "label Ljava/lang/String;".
    f.missingFields_.push_back(fieldName + " " + signature);
    f.pendingException_ = "java/lang/NoSuchFieldError";
    return nullptr;
  }

  // Checks the argument, then makes a String holding the raw bytes. Null is refused, while badly
  // encoded text is recorded as a violation and still produces a string, so that the library's
  // later steps can be observed too.
  static jstring JNICALL newStringUTF(JNIEnv* env, const char* utf) {
    FakeJni& f = self(env);
    const std::string bytes = utf != nullptr ? utf : "";
    Call& call = f.begin(Fn::NewStringUTF, nullptr, "NewStringUTF(" + (utf != nullptr ? quoted(bytes) : "null") + ")");
    call.text = bytes;
    const bool fail = f.injected(Fn::NewStringUTF);
    if (utf == nullptr) {
      f.violate(Problem::NullString, "NewStringUTF(nullptr)");
      return nullptr;
    }
    const std::string invalid = notModifiedUtf8(bytes);
    if (!invalid.empty()) f.violate(Problem::NotModifiedUtf8, "NewStringUTF(" + quoted(bytes) + "): " + invalid);
    // Comes after the encoding check, so bad text is reported even when this call is made to fail.
    if (fail) return f.failAllocation(call);
    FakeJni::Object* string = f.make(FakeJni::Kind::String, true);
    string->text = bytes;
    return static_cast<jstring>(f.finish(call, string));
  }

  // Stores a reference after checking, in turn, the object, the field ID, the owner of the field,
  // the value and its type. Each refusal records a violation and leaves the field and its write
  // count as they were.
  static void JNICALL setObjectField(JNIEnv* env, jobject obj, jfieldID fieldID, jobject val) {
    FakeJni& f = self(env);
    // Looked up before begin() because the log line needs the field name. The lookup only compares
    // addresses, so an invalid ID can be passed in.
    const FakeJni::FieldDef* field = f.findField(fieldID);
    const std::string fieldLabel = fieldID == nullptr ? "null" : field != nullptr ? field->name : "?field";
    Call& call =
        f.begin(Fn::SetObjectField, obj, "SetObjectField(" + f.label(obj) + ", " + fieldLabel + ", " + f.label(val) + ")");
    call.result = val;
    if (field != nullptr) call.text = field->name;
    FakeJni::Object* object = f.use(obj, FakeJni::Kind::Instance, "SetObjectField");
    if (fieldID == nullptr) {
      f.violate(Problem::NullFieldId, "SetObjectField with a null field ID");
      return;
    }
    if (field == nullptr) {
      f.violate(Problem::BadHandle, "SetObjectField: unknown field ID");
      return;
    }
    if (object == nullptr) return;
    // Owners are compared by address, so classes from two defineClass() calls are different even
    // when their names are equal.
    if (field->owner != object->classDef) {
      f.violate(Problem::WrongField, "SetObjectField: field " + field->name + " of class " + field->owner->name +
                                         " used on " + f.label(obj));
      return;
    }
    const FakeJni::Object* value = nullptr;
    if (val != nullptr) {
      // Any kind of object is accepted at this step; fits() then decides whether it suits the
      // signature of the field.
      value = f.use(val, FakeJni::Kind::Instance, "SetObjectField value", true);
      if (value == nullptr) return;
    }
    if (!f.fits(*field, value)) {
      f.violate(Problem::WrongField, "SetObjectField: " + f.label(val) + " stored into " + field->name + " of type " +
                                         field->signature);
      return;
    }
    FakeJni::FieldValue& slot = object->values[field->index];
    slot.value = value;
    ++slot.writes;
  }

  // Shared body of NewIntArray and NewByteArray; the kind chooses which element vector is filled.
  // New arrays are zeroed, as Java requires, and a length of 0 is valid.
  template <FakeJni::Kind kind>
  static jarray newArray(JNIEnv* env, Fn fn, jsize len) {
    FakeJni& f = self(env);
    Call& call = f.begin(fn, nullptr, std::string(nameOf(fn)) + "(" + std::to_string(len) + ")");
    call.length = len;
    const bool fail = f.injected(fn);
    // Must precede the conversion to size_t below, which would turn -1 into a huge length.
    if (len < 0) {
      f.violate(Problem::OutOfBounds, std::string(nameOf(fn)) + " with negative length " + std::to_string(len));
      f.pendingException_ = "java/lang/NegativeArraySizeException";
      return nullptr;
    }
    if (fail) return f.failAllocation(call);
    FakeJni::Object* array = f.make(kind, true);
    if (kind == FakeJni::Kind::ByteArray) {
      array->bytes.assign(static_cast<std::size_t>(len), 0);
    } else {
      array->ints.assign(static_cast<std::size_t>(len), 0);
    }
    return static_cast<jarray>(f.finish(call, array));
  }

  static jintArray JNICALL newIntArray(JNIEnv* env, jsize len) {
    return static_cast<jintArray>(newArray<FakeJni::Kind::IntArray>(env, Fn::NewIntArray, len));
  }
  static jbyteArray JNICALL newByteArray(JNIEnv* env, jsize len) {
    return static_cast<jbyteArray>(newArray<FakeJni::Kind::ByteArray>(env, Fn::NewByteArray, len));
  }

  // Shared body of the two Set...ArrayRegion functions. The member pointer picks the element
  // vector of the Object and must agree with kind, because use() checks only the kind. Nothing is
  // copied unless the whole range fits.
  template <typename Element>
  static void setRegion(JNIEnv* env, Fn fn, FakeJni::Kind kind, std::vector<Element> FakeJni::Object::*member,
                        jarray arr, jsize start, jsize len, const Element* buf) {
    FakeJni& f = self(env);
    Call& call = f.begin(fn, arr, std::string(nameOf(fn)) + "(" + f.label(arr) + ", " + std::to_string(start) + ", " +
                                      std::to_string(len) + ")");
    call.start = start;
    call.length = len;
    FakeJni::Object* array = f.use(arr, kind, nameOf(fn));
    if (array == nullptr) return;
    std::vector<Element>& elements = array->*member;
    const long long size = static_cast<long long>(elements.size());
    // Added as long long because the sum can pass the jsize range: start 2147483647 with length 1
    // gives 2147483648, which is correctly found to be too large. A start equal to the size is
    // fine with length 0.
    if (start < 0 || len < 0 || static_cast<long long>(start) + len > size) {
      f.violate(Problem::OutOfBounds, std::string(nameOf(fn)) + ": start " + std::to_string(start) + ", length " +
                                          std::to_string(len) + " on " + f.label(arr) + " of length " +
                                          std::to_string(size));
      f.pendingException_ = "java/lang/ArrayIndexOutOfBoundsException";
      return;
    }
    if (buf == nullptr) {
      f.violate(Problem::NullBuffer, std::string(nameOf(fn)) + " from a null buffer");
      return;
    }
    std::copy(buf, buf + len, elements.begin() + start);
  }

  static void JNICALL setIntArrayRegion(JNIEnv* env, jintArray arr, jsize start, jsize len, const jint* buf) {
    setRegion(env, Fn::SetIntArrayRegion, FakeJni::Kind::IntArray, &FakeJni::Object::ints, arr, start, len, buf);
  }
  static void JNICALL setByteArrayRegion(JNIEnv* env, jbyteArray arr, jsize start, jsize len, const jbyte* buf) {
    setRegion(env, Fn::SetByteArrayRegion, FakeJni::Kind::ByteArray, &FakeJni::Object::bytes, arr, start, len, buf);
  }

  // Lends a copy of the elements, followed by the guard zone, and reports it as a copy. Changes
  // reach the array only through a release with mode 0 or JNI_COMMIT, so code that relies on
  // writing straight into the array shows up in tests.
  static jbyte* JNICALL getByteArrayElements(JNIEnv* env, jbyteArray arr, jboolean* isCopy) {
    FakeJni& f = self(env);
    Call& call = f.begin(Fn::GetByteArrayElements, arr, "GetByteArrayElements(" + f.label(arr) + ")");
    const bool fail = f.injected(Fn::GetByteArrayElements);
    FakeJni::Object* array = f.use(arr, FakeJni::Kind::ByteArray, "GetByteArrayElements");
    if (array == nullptr) return nullptr;
    if (fail) return static_cast<jbyte*>(f.failAllocation(call));
    auto borrow = std::make_unique<FakeJni::Borrow>();
    borrow->array = array;
    borrow->length = array->bytes.size();
    // The guard bytes also keep the block from being empty: an array of length 0 gets 16 bytes and
    // a pointer of its own.
    borrow->block.reset(new jbyte[borrow->length + guardBytes]);
    std::copy(array->bytes.begin(), array->bytes.end(), borrow->block.get());
    std::fill_n(borrow->block.get() + borrow->length, guardBytes, guardByte);
    jbyte* elements = borrow->block.get();
    // Moving the unique_ptr leaves the block where it is, so elements stays valid.
    f.borrows_.push_back(std::move(borrow));
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    call.result = elements;
    return elements;
  }

  static jsize JNICALL getArrayLength(JNIEnv* env, jarray arr) {
    FakeJni& f = self(env);
    Call& call = f.begin(Fn::GetArrayLength, arr, "GetArrayLength(" + f.label(arr) + ")");
    // Either kind of array has a length; anything else is a byte[] missed.
    const FakeJni::Object* found = f.find(arr);
    const auto kind = found != nullptr && found->kind == FakeJni::Kind::IntArray ? FakeJni::Kind::IntArray
                                                                                 : FakeJni::Kind::ByteArray;
    const FakeJni::Object* array = f.use(arr, kind, "GetArrayLength");
    if (array == nullptr) return 0;
    const std::size_t size = array->kind == FakeJni::Kind::IntArray ? array->ints.size() : array->bytes.size();
    call.length = static_cast<jsize>(size);
    return call.length;
  }

  // Finds the loan by its pointer and checks it against the array before touching any data. Mode 0
  // copies back and ends the loan, JNI_COMMIT copies back and keeps it open, and JNI_ABORT ends it
  // without copying.
  static void JNICALL releaseByteArrayElements(JNIEnv* env, jbyteArray arr, jbyte* elems, jint mode) {
    FakeJni& f = self(env);
    Call& call = f.begin(Fn::ReleaseByteArrayElements, arr,
                         "ReleaseByteArrayElements(" + f.label(arr) + ", " + std::to_string(mode) + ")");
    call.mode = mode;
    call.result = elems;
    // Counted before any check, so refused releases are included.
    if (mode != 0) ++f.nonZeroReleases_;
    FakeJni::Object* array = f.use(arr, FakeJni::Kind::ByteArray, "ReleaseByteArrayElements");
    FakeJni::Borrow* borrow = nullptr;
    // Released blocks stay in borrows_, so their addresses are not handed out again and a second
    // release is recognised as such instead of as an unknown pointer.
    for (const auto& candidate : f.borrows_) {
      if (candidate->block.get() == elems) borrow = candidate.get();
    }
    if (borrow == nullptr) {
      f.violate(Problem::BadRelease, "ReleaseByteArrayElements: pointer never lent by GetByteArrayElements");
      return;
    }
    if (array == nullptr) return;
    if (borrow->array != array) {
      f.violate(Problem::BadRelease, "ReleaseByteArrayElements: elements of " + f.label(borrow->array) +
                                         " released against " + f.label(arr));
      return;
    }
    if (borrow->freed) {
      f.violate(Problem::BadRelease, "ReleaseByteArrayElements: elements of " + f.label(arr) + " released twice");
      return;
    }
    if (mode != 0 && mode != JNI_COMMIT && mode != JNI_ABORT) {
      f.violate(Problem::BadReleaseMode, "ReleaseByteArrayElements with mode " + std::to_string(mode));
      return;
    }
    // Runs for each valid mode, and before the poison below, which covers the guard zone and would
    // erase the evidence.
    f.checkGuard(*borrow);
    // The lengths agree because the entry points here change elements in place and do not resize
    // an array once it is made.
    if (mode != JNI_ABORT) std::copy_n(borrow->block.get(), borrow->length, array->bytes.begin());
    if (mode != JNI_COMMIT) {
      // Fills elements and guard alike, so a read through the old pointer yields poison instead of
      // plausible data.
      std::fill_n(borrow->block.get(), borrow->length + guardBytes, poisonByte);
      borrow->freed = true;
    }
  }

  // Only reports the state. No entry point here clears a pending exception, so once set it also
  // affects the calls that follow.
  static jboolean JNICALL exceptionCheck(JNIEnv* env) {
    FakeJni& f = self(env);
    f.begin(Fn::ExceptionCheck, nullptr, "ExceptionCheck()");
    return f.pendingException_.empty() ? JNI_FALSE : JNI_TRUE;
  }

  static void JNICALL deleteLocalRef(JNIEnv* env, jobject obj) {
    FakeJni& f = self(env);
    f.begin(Fn::DeleteLocalRef, obj, "DeleteLocalRef(" + f.label(obj) + ")");
    if (obj == nullptr) return;  // allowed, and does nothing
    // Any kind of reference may be deleted, so the kind argument has no effect. A second deletion
    // is caught here as use after DeleteLocalRef.
    FakeJni::Object* object = f.use(obj, FakeJni::Kind::Instance, "DeleteLocalRef", true);
    if (object == nullptr) return;
    object->deleted = true;
    // Values made by the test were not counted by make(), so deleting one must not lower the
    // count.
    if (object->madeByLibrary) --f.liveLocalRefs_;
  }
};

// Used for log names and violation messages. A new Fn needs a case here, or it is shown as "?".
const char* nameOf(Fn fn) {
  switch (fn) {
    case Fn::GetObjectClass: return "GetObjectClass";
    case Fn::GetFieldID: return "GetFieldID";
    case Fn::NewStringUTF: return "NewStringUTF";
    case Fn::SetObjectField: return "SetObjectField";
    case Fn::NewIntArray: return "NewIntArray";
    case Fn::SetIntArrayRegion: return "SetIntArrayRegion";
    case Fn::NewByteArray: return "NewByteArray";
    case Fn::SetByteArrayRegion: return "SetByteArrayRegion";
    case Fn::GetByteArrayElements: return "GetByteArrayElements";
    case Fn::GetArrayLength: return "GetArrayLength";
    case Fn::ReleaseByteArrayElements: return "ReleaseByteArrayElements";
    case Fn::ExceptionCheck: return "ExceptionCheck";
    case Fn::DeleteLocalRef: return "DeleteLocalRef";
  }
  return "?";
}

// Fills each function slot with its trap first and then overwrites the implemented ones; the
// reverse order would lose the implementations. The table points back to this object and env_
// points to the table, so the object must keep its address while the library uses the environment.
FakeJni::FakeJni() : table_{}, env_{} {
  const auto traps = Entries::traps(std::make_index_sequence<slotCount>{});
  // The first four slots are the reserved pointers; the rest are functions.
  auto* slots = reinterpret_cast<unsigned char*>(&table_);
  // Copied as bytes because the table members have many different function pointer types, while
  // the traps share one.
  for (std::size_t slot = 4; slot < slotCount; ++slot) {
    std::memcpy(slots + slot * sizeof(Slot), &traps[slot], sizeof(Slot));
  }
  table_.reserved0 = this;
  table_.GetObjectClass = &Entries::getObjectClass;
  table_.GetFieldID = &Entries::getFieldID;
  table_.NewStringUTF = &Entries::newStringUTF;
  table_.SetObjectField = &Entries::setObjectField;
  table_.NewIntArray = &Entries::newIntArray;
  table_.SetIntArrayRegion = &Entries::setIntArrayRegion;
  table_.NewByteArray = &Entries::newByteArray;
  table_.SetByteArrayRegion = &Entries::setByteArrayRegion;
  table_.GetByteArrayElements = &Entries::getByteArrayElements;
  table_.GetArrayLength = &Entries::getArrayLength;
  table_.ReleaseByteArrayElements = &Entries::releaseByteArrayElements;
  table_.ExceptionCheck = &Entries::exceptionCheck;
  table_.DeleteLocalRef = &Entries::deleteLocalRef;
  env_.functions = &table_;
}

// Defined here because the unique_ptr members need the complete types of Object, ClassDef and
// Borrow to delete them.
FakeJni::~FakeJni() = default;

// ---- Values made by the test.

jbyteArray FakeJni::byteArray(const std::vector<std::uint8_t>& bytes) {
  Object* array = make(Kind::ByteArray, false);
  for (std::uint8_t byte : bytes) array->bytes.push_back(static_cast<jbyte>(byte));
  return reinterpret_cast<jbyteArray>(array);
}

jbyteArray FakeJni::byteArrayFromText(const std::string& text) {
  return byteArray(std::vector<std::uint8_t>(text.begin(), text.end()));
}

jintArray FakeJni::intArray(const std::vector<jint>& ints) {
  Object* array = make(Kind::IntArray, false);
  array->ints = ints;
  return reinterpret_cast<jintArray>(array);
}

jstring FakeJni::string(const std::string& bytes) {
  Object* string = make(Kind::String, false);
  string->text = bytes;
  return reinterpret_cast<jstring>(string);
}

// Creates a class and returns a handle to it. Repeating a name makes a second, unrelated class.
jclass FakeJni::defineClass(const std::string& name, const std::vector<FieldSpec>& fields) {
  auto def = std::make_unique<ClassDef>();
  def->name = name;
  for (const FieldSpec& field : fields) {
    // The index is the size before the push, so the first field gets 0, the next 1. The owner
    // pointer stays right when def is moved into classes_ below, as only the unique_ptr moves.
    def->fields.push_back(std::make_unique<FieldDef>(FieldDef{def.get(), def->fields.size(), field.name, field.signature}));
  }
  Object* cls = make(Kind::Class, false);
  cls->classDef = def.get();
  classes_.push_back(std::move(def));
  return reinterpret_cast<jclass>(cls);
}

// Defines the class with four String fields, leaving out those named in lacking. With "label" in
// lacking, three fields remain and GetFieldID for label fails with NoSuchFieldError.
jclass FakeJni::tokenClass(const std::vector<std::string>& lacking) {
  std::vector<FieldSpec> fields;
  for (const char* name : {"readerName", "manufacturer", "serialNumber", "label"}) {
    if (std::find(lacking.begin(), lacking.end(), name) == lacking.end()) fields.push_back({name, stringSignature});
  }
  return defineClass("qorvex/Token", fields);
}

// The class handle may come from defineClass() or from GetObjectClass, as both carry a classDef.
jobject FakeJni::newObject(jclass cls) {
  const Object* classObject = find(cls);
  if (classObject == nullptr || classObject->kind != Kind::Class) {
    throw std::invalid_argument("fake JNIEnv: newObject needs a class made by this FakeJni");
  }
  Object* object = make(Kind::Instance, false);
  object->classDef = classObject->classDef;
  // Gives each field an unset value, so an index taken from this class is always in range for the
  // object.
  object->values.resize(classObject->classDef->fields.size());
  return reinterpret_cast<jobject>(object);
}

// ---- Reading values.

const FakeJni::Object& FakeJni::expect(const void* handle, Kind kind, const char* what) const {
  const Object* object = find(handle);
  if (object == nullptr || object->kind != kind) {
    throw std::invalid_argument(std::string("fake JNIEnv: ") + what + " needs a " + kindNames[static_cast<int>(kind)] +
                                " of this FakeJni, got " + label(handle));
  }
  return *object;
}

std::vector<std::uint8_t> FakeJni::bytes(jbyteArray array) const {
  const Object& object = expect(array, Kind::ByteArray, "bytes()");
  std::vector<std::uint8_t> out;
  for (jbyte byte : object.bytes) out.push_back(static_cast<std::uint8_t>(byte));
  return out;
}

std::vector<jint> FakeJni::ints(jintArray array) const { return expect(array, Kind::IntArray, "ints()").ints; }

std::string FakeJni::text(jstring string) const { return expect(string, Kind::String, "text()").text; }

// Matches by name alone and takes the first hit, whatever its signature. The reference points into
// the object itself.
const FakeJni::FieldValue& FakeJni::fieldValue(jobject object, const std::string& field) const {
  const Object& instance = expect(object, Kind::Instance, "a field accessor");
  for (const auto& def : instance.classDef->fields) {
    if (def->name == field) return instance.values[def->index];
  }
  throw std::invalid_argument("fake JNIEnv: class " + instance.classDef->name + " has no field " + field);
}

// Empty when the field is unset, set to null or holds something other than a String. fieldWrites()
// shows whether a store took place.
std::optional<std::string> FakeJni::fieldText(jobject object, const std::string& field) const {
  const FieldValue& value = fieldValue(object, field);
  if (value.value == nullptr || value.value->kind != Kind::String) return std::nullopt;
  return value.value->text;
}

int FakeJni::fieldWrites(jobject object, const std::string& field) const { return fieldValue(object, field).writes; }

// Gives a handle a readable name, such as "byte[]#3" or "class qorvex/Token#1". The number is the
// order of creation within this fake, so log lines are the same from run to run where addresses
// would differ. It accepts null and unknown handles, as it is called before they are checked.
std::string FakeJni::label(const void* handle) const {
  if (handle == nullptr) return "null";
  const Object* object = find(handle);
  if (object == nullptr) return "?unknown";
  const std::string number = "#" + std::to_string(object->id);
  switch (object->kind) {
    case Kind::Class: return "class " + object->classDef->name + number;
    case Kind::Instance: return object->classDef->name + number;
    default: return kindNames[static_cast<int>(object->kind)] + number;
  }
}

// ---- The log and the checks.

std::vector<std::string> FakeJni::callNames() const {
  std::vector<std::string> names;
  for (const Call& call : calls_) names.emplace_back(nameOf(call.fn));
  return names;
}

std::vector<std::string> FakeJni::trace() const {
  std::vector<std::string> lines;
  for (const Call& call : calls_) lines.push_back(call.line);
  return lines;
}

// Includes refused and failed calls, since the text is logged before the outcome is known. A null
// argument appears as an empty string.
std::vector<std::string> FakeJni::newStringUtfArguments() const {
  std::vector<std::string> texts;
  for (const Call& call : calls_) {
    if (call.fn == Fn::NewStringUTF) texts.push_back(call.text);
  }
  return texts;
}

int FakeJni::count(Problem problem) const {
  return static_cast<int>(std::count_if(violations_.begin(), violations_.end(),
                                        [problem](const Violation& v) { return v.problem == problem; }));
}

// Counts loans not yet ended. One released only with JNI_COMMIT is still outstanding.
int FakeJni::outstandingBorrows() const {
  return static_cast<int>(
      std::count_if(borrows_.begin(), borrows_.end(), [](const std::unique_ptr<Borrow>& b) { return !b->freed; }));
}

// The first of the two calls on this array decides. Without either, or with a borrow first, the
// answer is false. Calls are matched by handle, including those that were refused.
bool FakeJni::lengthReadBeforeBorrow(jarray array) const {
  for (const Call& call : calls_) {
    if (call.target != array) continue;
    if (call.fn == Fn::GetByteArrayElements) return false;
    if (call.fn == Fn::GetArrayLength) return true;
  }
  return false;
}

// True as soon as a length call follows a borrow of the same array, even if the length was also
// read earlier.
bool FakeJni::lengthReadAfterBorrow(jarray array) const {
  bool borrowed = false;
  for (const Call& call : calls_) {
    if (call.target != array) continue;
    if (call.fn == Fn::GetByteArrayElements) borrowed = true;
    if (call.fn == Fn::GetArrayLength && borrowed) return true;
  }
  return false;
}

// Text for a failed test or for trap(): violations first, then the calls in order, then any
// pending exception. It only reads state, so it can be called at any point.
std::string FakeJni::report() const {
  std::string out = "fake JNIEnv violations:";
  if (violations_.empty()) out += " none";
  for (const Violation& v : violations_) out += "\n  " + v.message;
  out += "\nJNI calls:";
  if (calls_.empty()) out += " none";
  for (const Call& call : calls_) out += "\n  " + call.line + (call.injectedFailure ? "  [injected failure]" : "");
  if (!pendingException_.empty()) out += "\npending exception: " + pendingException_;
  return out + "\n";
}

// Arms a failure for the given occurrence, counted from this call and not from the start of the
// log. Only functions whose entry asks injected() are accepted; for others the failure would
// silently not happen.
void FakeJni::failCall(Fn fn, int occurrence) {
  switch (fn) {
    case Fn::NewByteArray:
    case Fn::NewIntArray:
    case Fn::NewStringUTF:
    case Fn::GetByteArrayElements:
    case Fn::GetObjectClass:
      break;
    default:
      throw std::invalid_argument(std::string("fake JNIEnv: failCall does not support ") + nameOf(fn));
  }
  if (occurrence < 1) throw std::invalid_argument("fake JNIEnv: failCall occurrence starts at 1");
  failures_.emplace_back(fn, occurrence);
}

// ---- Internals.

FakeJni::Object* FakeJni::make(Kind kind, bool madeByLibrary) {
  auto object = std::make_unique<Object>();
  object->kind = kind;
  object->id = static_cast<int>(objects_.size()) + 1;
  object->madeByLibrary = madeByLibrary;
  if (madeByLibrary) ++liveLocalRefs_;
  objects_.push_back(std::move(object));
  return objects_.back().get();
}

// Compares addresses without dereferencing the handle, so stale or made-up pointers can be looked
// up. Deleted objects are still found; use() is what refuses them.
FakeJni::Object* FakeJni::find(const void* handle) const {
  if (handle == nullptr) return nullptr;
  for (const auto& object : objects_) {
    if (object.get() == handle) return object.get();
  }
  return nullptr;
}

// Searches the fields of all classes, so that an ID from the wrong class is found and can be
// reported as such by SetObjectField.
const FakeJni::FieldDef* FakeJni::findField(const void* fieldID) const {
  if (fieldID == nullptr) return nullptr;
  for (const auto& cls : classes_) {
    for (const auto& field : cls->fields) {
      if (field.get() == fieldID) return field.get();
    }
  }
  return nullptr;
}

// Handle check for the library's calls. It returns the object, or records one BadHandle violation
// and returns null, in which case callers need only return. The tests go from null to unknown to
// deleted to wrong kind, since the later ones read the object.
FakeJni::Object* FakeJni::use(const void* handle, Kind kind, const char* what, bool anyKind) {
  Object* object = find(handle);
  std::string problem;
  if (handle == nullptr) {
    problem = "null";
  } else if (object == nullptr) {
    problem = "an unknown handle";
  } else if (object->deleted) {
    problem = label(handle) + " after DeleteLocalRef";
  } else if (!anyKind && object->kind != kind) {
    problem = label(handle) + " where a " + kindNames[static_cast<int>(kind)] + " belongs";
  }
  if (problem.empty()) return object;
  violate(Problem::BadHandle, std::string(what) + ": " + problem);
  return nullptr;
}

// Decides by signature whether a value may be stored. Primitive fields refuse everything, null
// included, since SetObjectField is for references. Null fits any reference field. Types other
// than String, byte[] and int[] accept any object, as the fake has no class hierarchy to check
// against.
bool FakeJni::fits(const FieldDef& field, const Object* value) const {
  const std::string& sig = field.signature;
  if (sig.empty() || (sig[0] != 'L' && sig[0] != '[')) return false;
  if (value == nullptr) return true;
  if (sig == stringSignature) return value->kind == Kind::String;
  if (sig == "[B") return value->kind == Kind::ByteArray;
  if (sig == "[I") return value->kind == Kind::IntArray;
  return true;
}

// Logs the call and returns its entry, which the caller completes with results. A call made while
// an exception is pending is recorded as a violation but still carried out. The reference is meant
// for the current call only, as the next begin() adds to the same log.
Call& FakeJni::begin(Fn fn, const void* target, std::string line) {
  Call call{};
  call.fn = fn;
  call.target = target;
  call.line = std::move(line);
  calls_.push_back(std::move(call));
  // What JNI allows while an exception is pending, of the functions faked here.
  const bool allowed = fn == Fn::ExceptionCheck || fn == Fn::ReleaseByteArrayElements || fn == Fn::DeleteLocalRef;
  if (!pendingException_.empty() && !allowed) {
    violate(Problem::ExceptionPending, std::string(nameOf(fn)) + " called while " + pendingException_ + " is pending");
  }
  return calls_.back();
}

// Notes the result in the log and returns it as void*, which each entry casts to its own JNI type.
void* FakeJni::finish(Call& call, Object* object) {
  call.result = object;
  return object;
}

// Acts like a VM out of memory: the call is marked as injected, OutOfMemoryError is left pending,
// and the null result converts to whichever pointer type the entry returns.
std::nullptr_t FakeJni::failAllocation(Call& call) {
  call.injectedFailure = true;
  pendingException_ = "java/lang/OutOfMemoryError";
  return nullptr;
}

// Counts down the armed failures of fn and tells whether one is due. With occurrence 2, the first
// call lowers it to 1 and the second to 0, which fails and removes the entry. The loop goes on
// after a hit so that other entries for fn count this call too. Call it once per JNI call, or the
// counting goes wrong.
bool FakeJni::injected(Fn fn) {
  bool fail = false;
  for (auto it = failures_.begin(); it != failures_.end();) {
    if (it->first == fn && --it->second == 0) {
      fail = true;
      it = failures_.erase(it);
    } else {
      ++it;
    }
  }
  return fail;
}

void FakeJni::violate(Problem problem, std::string message) {
  violations_.push_back({problem, std::move(message)});
}

// Looks for writes just past the lent elements, by comparing the guard zone with its fill value.
// It records at most one violation per release, however many bytes changed.
void FakeJni::checkGuard(const Borrow& borrow) {
  const jbyte* guard = borrow.block.get() + borrow.length;
  if (std::all_of(guard, guard + guardBytes, [](jbyte b) { return b == guardByte; })) return;
  violate(Problem::GuardOverwritten,
          "bytes written past the " + std::to_string(borrow.length) + " lent elements of " + label(borrow.array));
}

}  // namespace fakejni
