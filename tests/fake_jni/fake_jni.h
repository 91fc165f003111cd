// A fake JNI environment for calling the Java_qorvex_Token_* exports without a
// VM. It implements the few JNI functions the library uses, records every call
// in order, lends byte[] elements as guarded copies and checks each use of a
// handle, array region, field ID and borrowed pointer. Every other entry of the
// function table aborts the process with the entry's slot and, where known,
// its name.
//
// Typical use:
//   fakejni::FakeJni jni;
//   jbyteArray data = jni.byteArray({1, 2, 3});
//   jbyteArray out = Java_qorvex_Token_sign(jni.env(), nullptr, 0, session, data, 0);
//   EXPECT_EQ(jni.outstandingBorrows(), 0);
//   EXPECT_TRUE(jni.violations().empty()) << jni.report();
//
// Handles are pointers to objects that the FakeJni owns for its whole life, so
// results stay readable after the call. Not thread-safe; one per test.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fakejni {

// The JNI functions the fake implements.
enum class Fn {
  GetObjectClass,
  GetFieldID,
  NewStringUTF,
  SetObjectField,
  NewIntArray,
  SetIntArrayRegion,
  NewByteArray,
  SetByteArrayRegion,
  GetByteArrayElements,
  GetArrayLength,
  ReleaseByteArrayElements,
  ExceptionCheck,
  DeleteLocalRef,
};

// "NewIntArray" and so on.
const char* nameOf(Fn fn);

// One JNI call as the library made it. Fields a function does not have stay
// at their defaults.
struct Call {
  Fn fn;
  // The object, class or array the call was on (as passed, null included).
  const void* target = nullptr;
  // GetFieldID and SetObjectField: the field name. NewStringUTF: the exact
  // bytes passed, up to the terminating zero.
  std::string text;
  // GetFieldID: the signature passed.
  std::string signature;
  // Set*ArrayRegion: start and length. New*Array: the length asked for.
  // GetArrayLength: the length returned.
  jsize start = 0;
  jsize length = 0;
  // ReleaseByteArrayElements: the mode.
  jint mode = 0;
  // What the call returned (a handle, field ID or borrowed pointer), or for
  // SetObjectField the value stored.
  const void* result = nullptr;
  // The call failed because the test asked for it (failCall).
  bool injectedFailure = false;
  // A readable form, e.g. "SetIntArrayRegion(int[]#3, 0, 2)"; see trace().
  std::string line;
};

// Kinds of misuse the fake detects. None of them stops the call: the fake
// records it and carries on as safely as it can (no write out of bounds, no
// use of an unknown handle).
enum class Problem {
  BadHandle,         // null, unknown, deleted or wrongly typed handle
  OutOfBounds,       // Set*ArrayRegion outside the array, or a negative length
  NullBuffer,        // Set*ArrayRegion from a null buffer (even for length 0)
  NullFieldId,       // SetObjectField with a null field ID
  WrongField,        // a field ID of another class, or a value of the wrong type
  BadRelease,        // pointer not lent for this array, or already given back
  BadReleaseMode,    // a mode other than 0, JNI_COMMIT, JNI_ABORT
  GuardOverwritten,  // bytes written past the end of lent elements
  ExceptionPending,  // a call that JNI forbids while an exception is pending
  NullString,        // NewStringUTF(nullptr)
  NotModifiedUtf8,   // NewStringUTF of bytes a VM would not take (a four-byte form, a stray byte, ...)
};

struct Violation {
  Problem problem;
  std::string message;
};

// A field of a fake class.
struct FieldSpec {
  std::string name;
  std::string signature;
};

class FakeJni {
 public:
  FakeJni();
  ~FakeJni();
  FakeJni(const FakeJni&) = delete;
  FakeJni& operator=(const FakeJni&) = delete;

  // The environment to pass to an export. Its table points back at this object.
  JNIEnv* env() { return &env_; }

  // ---- Java values made by the test (not recorded as calls, not local refs
  // created by the library). A null array argument is simply nullptr.
  jbyteArray byteArray(const std::vector<std::uint8_t>& bytes);
  jbyteArray byteArrayFromText(const std::string& text);  // the bytes of the text, no terminator
  jintArray intArray(const std::vector<jint>& ints);
  jstring string(const std::string& bytes);
  // A class with the given fields; field IDs are the class's own.
  jclass defineClass(const std::string& name, const std::vector<FieldSpec>& fields);
  // qorvex/Token with its four String fields (readerName, manufacturer,
  // serialNumber, label), minus any named in `lacking`.
  jclass tokenClass(const std::vector<std::string>& lacking = {});
  jobject newObject(jclass cls);
  jobject newTokenObject(const std::vector<std::string>& lacking = {}) { return newObject(tokenClass(lacking)); }

  // ---- Reading values. These throw std::invalid_argument for a null, unknown
  // or wrongly typed handle, so a test that expected an array and got null
  // fails there.
  std::vector<std::uint8_t> bytes(jbyteArray array) const;
  std::vector<jint> ints(jintArray array) const;
  std::string text(jstring string) const;  // the bytes given to NewStringUTF
  // The string a field holds; nullopt if it was never set or holds null.
  std::optional<std::string> fieldText(jobject object, const std::string& field) const;
  // How many times SetObjectField stored into the field (0: never set).
  int fieldWrites(jobject object, const std::string& field) const;
  // "byte[]#3", "int[]#4", "String#5", "class qorvex/Token#1",
  // "qorvex/Token#2", "null"; the numbers count objects in order of creation.
  std::string label(const void* handle) const;

  // ---- The call log, in call order.
  const std::vector<Call>& calls() const { return calls_; }
  std::vector<std::string> callNames() const;
  std::vector<std::string> trace() const;  // the `line` of each call
  // The exact bytes of every NewStringUTF call, in order.
  std::vector<std::string> newStringUtfArguments() const;
  // Forgets the log (not borrows, violations or the pending exception).
  void clearCalls() { calls_.clear(); }

  // ---- Checks.
  const std::vector<Violation>& violations() const { return violations_; }
  int count(Problem problem) const;
  // Lent elements not yet freed (mode 0 or JNI_ABORT); 0 after every export.
  int outstandingBorrows() const;
  // Successful GetByteArrayElements calls.
  int borrowCount() const { return static_cast<int>(borrows_.size()); }
  // ReleaseByteArrayElements calls with a mode other than 0.
  int nonZeroReleases() const { return nonZeroReleases_; }
  // Whether the log shows GetArrayLength on the array before its first
  // GetByteArrayElements, and after one. (Counts and violations above are
  // kept across clearCalls; these two read the log.)
  bool lengthReadBeforeBorrow(jarray array) const;
  bool lengthReadAfterBorrow(jarray array) const;
  // GetFieldID lookups that found no field, as "name signature".
  const std::vector<std::string>& missingFields() const { return missingFields_; }
  // Local references the library made (New*, GetObjectClass) and has not deleted.
  int liveLocalRefs() const { return liveLocalRefs_; }
  // The Java exception a VM would now have pending ("java/lang/NoSuchFieldError",
  // "java/lang/OutOfMemoryError", ...), empty if none. Set by a failed field
  // lookup, an injected allocation failure, or a bad region or length; read by
  // ExceptionCheck.
  const std::string& pendingException() const { return pendingException_; }
  void clearException() { pendingException_.clear(); }
  // Violations and the call trace, for a failure message.
  std::string report() const;

  // ---- Failure injection. The `occurrence`-th call of `fn` from now (1: the
  // next one) returns null, once. Allowed for NewByteArray, NewIntArray,
  // NewStringUTF and GetByteArrayElements (which also leave an
  // OutOfMemoryError pending, as a VM does) and GetObjectClass; any other
  // function throws std::invalid_argument.
  void failCall(Fn fn, int occurrence = 1);

 private:
  friend struct Entries;  // the JNI entry points, in fake_jni.cpp
  enum class Kind;
  struct Object;
  struct ClassDef;
  struct FieldDef;
  struct FieldValue;
  struct Borrow;

  Object* make(Kind kind, bool madeByLibrary);
  Object* find(const void* handle) const;
  const FieldDef* findField(const void* fieldID) const;
  // The object behind a handle an entry point was given, or null after
  // recording why it cannot be used.
  Object* use(const void* handle, Kind kind, const char* what, bool anyKind = false);
  // The object behind a handle a test passed to an accessor; throws otherwise.
  const Object& expect(const void* handle, Kind kind, const char* what) const;
  const FieldValue& fieldValue(jobject object, const std::string& field) const;
  bool fits(const FieldDef& field, const Object* value) const;
  Call& begin(Fn fn, const void* target, std::string line);
  void* finish(Call& call, Object* object);
  std::nullptr_t failAllocation(Call& call);
  bool injected(Fn fn);
  void violate(Problem problem, std::string message);
  void checkGuard(const Borrow& borrow);

  JNINativeInterface_ table_;
  JNIEnv env_;
  std::vector<std::unique_ptr<Object>> objects_;
  std::vector<std::unique_ptr<ClassDef>> classes_;
  std::vector<std::unique_ptr<Borrow>> borrows_;
  std::vector<Call> calls_;
  std::vector<Violation> violations_;
  std::vector<std::string> missingFields_;
  std::vector<std::pair<Fn, int>> failures_;
  std::string pendingException_;
  int liveLocalRefs_ = 0;
  int nonZeroReleases_ = 0;
};

}  // namespace fakejni
