// Checks of the fake JNIEnv itself: that it catches what it claims to catch.
#include "fake_jni.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cryptoki/cryptoki_binding.h"
#include "qorvex_Token.h"

namespace {

using fakejni::FakeJni;
using fakejni::Fn;
using fakejni::Problem;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// ---- Borrow and release accounting.

struct ReleaseCase {
  // Printed through SCOPED_TRACE, so a failing row can be told from the others that share the
  // loop.
  const char* name;
  // Runs on a fresh FakeJni with `array` = {1, 2, 3} and `other` = {7}.
  std::function<void(JNIEnv*, jbyteArray array, jbyteArray other)> act;
  // Loans still open after act. JNI_COMMIT leaves 1 here, because it copies back without ending
  // the loan.
  int outstanding;
  int nonZeroReleases;
  // A refused release changes neither the array nor any open loan.
  int badReleases;
  int guardOverwritten;
  // Differs from {1, 2, 3} only where an accepted release copied changed elements back, which mode
  // 0 and JNI_COMMIT do.
  Bytes arrayAfter;
};

TEST(FakeJniBorrow, ReleaseModesAndMisuseAreAccounted) {
  // The numbers in each row are, in order, outstanding, nonZeroReleases, badReleases and
  // guardOverwritten, followed by the bytes expected in the array.
  const ReleaseCase cases[] = {
      {"never released",
       [](JNIEnv* env, jbyteArray a, jbyteArray) { env->GetByteArrayElements(a, nullptr)[0] = 9; },
       1, 0, 0, 0, {1, 2, 3}},
      {"mode 0 copies back and frees",
       [](JNIEnv* env, jbyteArray a, jbyteArray) {
         jbyte* e = env->GetByteArrayElements(a, nullptr);
         e[0] = 9;
         env->ReleaseByteArrayElements(a, e, 0);
       },
       0, 0, 0, 0, {9, 2, 3}},
      {"JNI_COMMIT copies back and keeps the loan",
       [](JNIEnv* env, jbyteArray a, jbyteArray) {
         jbyte* e = env->GetByteArrayElements(a, nullptr);
         e[1] = 9;
         env->ReleaseByteArrayElements(a, e, JNI_COMMIT);
       },
       1, 1, 0, 0, {1, 9, 3}},
      {"JNI_ABORT frees without copying back",
       [](JNIEnv* env, jbyteArray a, jbyteArray) {
         jbyte* e = env->GetByteArrayElements(a, nullptr);
         e[2] = 9;
         env->ReleaseByteArrayElements(a, e, JNI_ABORT);
       },
       0, 1, 0, 0, {1, 2, 3}},
      {"released twice",
       [](JNIEnv* env, jbyteArray a, jbyteArray) {
         jbyte* e = env->GetByteArrayElements(a, nullptr);
         env->ReleaseByteArrayElements(a, e, 0);
         // The first release ended the loan, so this pointer no longer belongs to one: a single
         // BadRelease, and the count of open loans stays at 0 and does not go below it.
         env->ReleaseByteArrayElements(a, e, 0);
       },
       0, 0, 1, 0, {1, 2, 3}},
      {"released against another array",
       [](JNIEnv* env, jbyteArray a, jbyteArray other) {
         jbyte* e = env->GetByteArrayElements(a, nullptr);
         // The pointer is on loan for a, so giving it back for other is refused. The loan of a
         // therefore stays open (outstanding 1) and other must still hold {7}.
         env->ReleaseByteArrayElements(other, e, 0);
       },
       1, 0, 1, 0, {1, 2, 3}},
      {"pointer never lent",
       [](JNIEnv* env, jbyteArray a, jbyteArray) {
         // Stack memory that the fake did not lend. It has to be refused by its address alone,
         // without being freed or copied into the array.
         jbyte own[3] = {4, 5, 6};
         env->ReleaseByteArrayElements(a, own, 0);
       },
       0, 0, 1, 0, {1, 2, 3}},
      {"write past the lent elements",
       [](JNIEnv* env, jbyteArray a, jbyteArray) {
         jbyte* e = env->GetByteArrayElements(a, nullptr);
         // Index 3 is the first byte after the three lent elements. The write is only possible
         // because the fake places guard bytes there, and it is only noticed because that guard
         // byte is not 0.
         e[3] = 0;
         env->ReleaseByteArrayElements(a, e, 0);
       },
       0, 0, 0, 1, {1, 2, 3}},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row starts every counter at zero and keeps a loan left open by one row
    // out of the next.
    FakeJni jni;
    jbyteArray array = jni.byteArray({1, 2, 3});
    jbyteArray other = jni.byteArray({7});
    c.act(jni.env(), array, other);
    EXPECT_EQ(jni.outstandingBorrows(), c.outstanding);
    EXPECT_EQ(jni.nonZeroReleases(), c.nonZeroReleases);
    EXPECT_EQ(jni.count(Problem::BadRelease), c.badReleases);
    EXPECT_EQ(jni.count(Problem::GuardOverwritten), c.guardOverwritten);
    // The total must equal the two expected kinds together, so a violation of any other kind also
    // fails the row.
    EXPECT_EQ(jni.violations().size(), static_cast<std::size_t>(c.badReleases + c.guardOverwritten)) << jni.report();
    EXPECT_EQ(jni.bytes(array), c.arrayAfter);
    EXPECT_EQ(jni.bytes(other), Bytes{7});
  }
}

TEST(FakeJniBorrow, LendsACopyAndTellsLengthOrder) {
  FakeJni jni;
  JNIEnv* env = jni.env();
  jbyteArray array = jni.byteArray({1, 2, 3});
  jbyteArray empty = jni.byteArray({});

  EXPECT_EQ(env->GetArrayLength(array), 3);
  // Starts as JNI_FALSE so that the check below proves the fake wrote to it.
  jboolean isCopy = JNI_FALSE;
  jbyte* e = env->GetByteArrayElements(array, &isCopy);
  EXPECT_EQ(isCopy, JNI_TRUE);
  e[0] = 9;
  EXPECT_EQ(jni.bytes(array), (Bytes{1, 2, 3})) << "the loan must be a copy until released";
  // This second reading comes after the loan. Together with the one before it, it makes both
  // length-order queries true for this array, while the empty one has no GetArrayLength call and
  // answers false to both.
  EXPECT_EQ(env->GetArrayLength(array), 3);

  // An empty array still lends a usable pointer, and its guard is checked.
  jbyte* none = env->GetByteArrayElements(empty, nullptr);
  // Must be an ASSERT, since the pointer is written through below.
  ASSERT_NE(none, nullptr);
  // The loan of the first array is never given back in this test, so it still counts beside the
  // empty one.
  EXPECT_EQ(jni.outstandingBorrows(), 2);
  // With no elements lent, index 0 is already the first guard byte.
  none[0] = 1;
  env->ReleaseByteArrayElements(empty, none, 0);
  EXPECT_EQ(jni.count(Problem::GuardOverwritten), 1);

  EXPECT_TRUE(jni.lengthReadBeforeBorrow(array));
  EXPECT_TRUE(jni.lengthReadAfterBorrow(array));
  EXPECT_FALSE(jni.lengthReadBeforeBorrow(empty));
  EXPECT_FALSE(jni.lengthReadAfterBorrow(empty));
  // Counts loans ever made, so the released one is still included.
  EXPECT_EQ(jni.borrowCount(), 2);
}

// ---- Bounds of array regions.

struct RegionCase {
  jsize start;
  jsize length;
  // Whether the region fits a four-element array.
  bool inBounds;
};

TEST(FakeJniRegions, OutOfBoundsWritesAreRecordedAndNotDone) {
  // An empty region may start right at the end (4, 0) but not beyond it (5, 0). In the two INT_MAX
  // rows start + length is one more than a jsize can hold, so a bounds check that simply adds them
  // would overflow.
  const RegionCase cases[] = {
      {0, 4, true},  {1, 3, true},   {4, 0, true},  {0, 0, true},       {1, 4, false},
      {-1, 1, false}, {0, -1, false}, {5, 0, false}, {INT_MAX, 1, false}, {1, INT_MAX, false},
  };
  // No source value is zero, so a written element always differs from the zeros of a new array.
  const jbyte bytesIn[4] = {5, 6, 7, 8};
  const jint intsIn[4] = {-5, -6, -7, -8};
  for (const RegionCase& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + ", length " + std::to_string(c.length));
    FakeJni jni;
    JNIEnv* env = jni.env();
    jbyteArray bytes = env->NewByteArray(4);
    jintArray ints = env->NewIntArray(4);
    env->SetByteArrayRegion(bytes, c.start, c.length, bytesIn);
    // A refused byte write leaves an exception pending. Without this, the int write would be
    // counted as ExceptionPending as well and the total of 2 below would not hold.
    jni.clearException();
    env->SetIntArrayRegion(ints, c.start, c.length, intsIn);

    // New arrays hold zeros, and a refused write must leave all four of them. For {1, 4} that
    // includes the three elements that would have fitted.
    Bytes expectedBytes(4, 0);
    std::vector<jint> expectedInts(4, 0);
    if (c.inBounds) {
      for (jsize i = 0; i < c.length; ++i) {
        // For {1, 3} the elements 1 to 3 receive 5, 6 and 7, which gives {0, 5, 6, 7}.
        expectedBytes[static_cast<std::size_t>(c.start + i)] = static_cast<std::uint8_t>(bytesIn[i]);
        expectedInts[static_cast<std::size_t>(c.start + i)] = intsIn[i];
      }
    }
    EXPECT_EQ(jni.bytes(bytes), expectedBytes);
    EXPECT_EQ(jni.ints(ints), expectedInts);
    // One violation comes from the byte call and one from the int call.
    EXPECT_EQ(jni.count(Problem::OutOfBounds), c.inBounds ? 0 : 2) << jni.report();
    EXPECT_EQ(jni.violations().size(), c.inBounds ? 0u : 2u) << jni.report();
    EXPECT_EQ(jni.pendingException(), c.inBounds ? "" : "java/lang/ArrayIndexOutOfBoundsException");
  }
}

TEST(FakeJniRegions, NullBufferAndBadHandlesAreRecorded) {
  FakeJni jni;
  JNIEnv* env = jni.env();
  jintArray ints = env->NewIntArray(0);
  // Even a zero-length write needs a non-null buffer. This matters to an export that returns an
  // empty array, as getTokens does further down.
  env->SetIntArrayRegion(ints, 0, 0, nullptr);
  EXPECT_EQ(jni.count(Problem::NullBuffer), 1);

  // A handle the fake knows, but of the wrong kind.
  jbyteArray notAnArray = reinterpret_cast<jbyteArray>(jni.string("x"));
  int stack = 0;
  // An address the fake never issued, so it may only be compared and not read through.
  jbyteArray unknown = reinterpret_cast<jbyteArray>(&stack);
  EXPECT_EQ(env->GetArrayLength(notAnArray), 0);
  EXPECT_EQ(env->GetByteArrayElements(unknown, nullptr), nullptr);
  EXPECT_EQ(env->GetArrayLength(nullptr), 0);
  env->DeleteLocalRef(ints);
  EXPECT_EQ(env->GetArrayLength(ints), 0);
  // The four are the string, the stack address, the null and the deleted array.
  EXPECT_EQ(jni.count(Problem::BadHandle), 4) << jni.report();
  // Only ints was made through the environment. The string came from the test, which does not
  // count as a local reference.
  EXPECT_EQ(jni.liveLocalRefs(), 0);
}

// ---- The call log, fields and strings.

TEST(FakeJniLog, RecordsCallsInOrderWithTheirArguments) {
  FakeJni jni;
  JNIEnv* env = jni.env();
  // This class lacks label, which lets the test compare a missing field with one that is merely
  // unset.
  jobject token = jni.newTokenObject({"label"});

  jclass cls = env->GetObjectClass(token);
  jfieldID reader = env->GetFieldID(cls, "readerName", "Ljava/lang/String;");
  ASSERT_NE(reader, nullptr);
  // The non-ASCII bytes and trailing blanks show that the text is kept exactly: the trace escapes
  // the two bytes as \xc3\xa9, while newStringUtfArguments and fieldText return them raw.
  const std::string readerText = "Reader \xc3\xa9 1   ";
  jstring text = env->NewStringUTF(readerText.c_str());
  env->SetObjectField(token, reader, text);
  EXPECT_EQ(env->ExceptionCheck(), JNI_FALSE);
  // Same name, other type: no such field.
  EXPECT_EQ(env->GetFieldID(cls, "manufacturer", "I"), nullptr);

  // Built with label() so that the test does not depend on the numbers given to objects.
  const Lines expected = {
      "GetObjectClass(" + jni.label(token) + ")",
      "GetFieldID(" + jni.label(cls) + ", \"readerName\", \"Ljava/lang/String;\")",
      "NewStringUTF(\"Reader \\xc3\\xa9 1   \")",
      "SetObjectField(" + jni.label(token) + ", readerName, " + jni.label(text) + ")",
      "ExceptionCheck()",
      "GetFieldID(" + jni.label(cls) + ", \"manufacturer\", \"I\")",
  };
  EXPECT_EQ(jni.trace(), expected);
  EXPECT_EQ(jni.newStringUtfArguments(), Lines{readerText});
  EXPECT_EQ(jni.fieldText(token, "readerName"), readerText);
  EXPECT_EQ(jni.fieldWrites(token, "readerName"), 1);
  EXPECT_EQ(jni.fieldWrites(token, "manufacturer"), 0);
  EXPECT_EQ(jni.fieldText(token, "manufacturer"), std::nullopt);
  // A field the class does not have throws, whereas the existing but never written manufacturer
  // gives nullopt.
  EXPECT_THROW(jni.fieldText(token, "label"), std::invalid_argument);
  EXPECT_EQ(jni.missingFields(), Lines{"manufacturer I"});
  EXPECT_EQ(jni.liveLocalRefs(), 2);  // the class and the string
  EXPECT_TRUE(jni.violations().empty()) << jni.report();

  // The failed lookup left NoSuchFieldError pending: only a few calls are
  // allowed now, and a lookup in the lacking class finds nothing.
  EXPECT_EQ(env->ExceptionCheck(), JNI_TRUE);
  env->NewStringUTF("x");
  EXPECT_EQ(jni.count(Problem::ExceptionPending), 1);
  // Clears the NoSuchFieldError so that the next lookup is allowed and fails only because the
  // field is missing.
  jni.clearException();
  EXPECT_EQ(env->GetFieldID(cls, "label", "Ljava/lang/String;"), nullptr);
  EXPECT_EQ(jni.missingFields().size(), 2u);
}

// What a VM takes from NewStringUTF: the one- to three-byte forms of modified
// UTF-8, the two-byte form of U+0000 and lone surrogates included.
TEST(FakeJniLog, NewStringUtfOfBytesThatAreNotModifiedUtf8IsRecorded) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The literal for U+0000 is split because b is a hex digit and would otherwise join the \x80
  // escape. U+1F511 less 0x10000 is 0xF511, which splits into the surrogates D83D and DD11, each
  // written in three bytes. The overlong rows decode to 0x41 and 0x2F, values that have a one-byte
  // form.
  const Case cases[] = {
      {"ASCII", "label 1   ", true},
      {"two-byte e acute", "\xc3\xa9", true},
      {"three-byte euro", "\xe2\x82\xac", true},
      {"U+0000 in two bytes", "a\xc0\x80" "b", true},
      {"surrogate pair of U+1F511", "\xed\xa0\xbd\xed\xb4\x91", true},
      {"lone low surrogate", "\xed\xb4\x91", true},
      {"empty", "", true},
      {"four-byte U+1F511", "\xf0\x9f\x94\x91", false},
      {"Latin-1 e acute", "caf\xe9", false},
      {"stray continuation byte", "\x80", false},
      {"two-byte form cut short", "ab\xc3", false},
      {"three-byte form cut short", "\xe2\x82", false},
      {"overlong two-byte A", "\xc1\x81", false},
      {"overlong three-byte slash", "\xe0\x80\xaf", false},
      {"lead followed by ASCII", "\xc3(", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJni jni;
    jstring text = jni.env()->NewStringUTF(c.bytes.c_str());
    EXPECT_EQ(jni.count(Problem::NotModifiedUtf8), c.valid ? 0 : 1) << jni.report();
    EXPECT_EQ(jni.violations().size(), c.valid ? 0u : 1u) << jni.report();
    // The string is made all the same, holding the bytes given.
    EXPECT_EQ(jni.text(text), c.bytes);
  }
}

TEST(FakeJniLog, FieldMisuseIsRecorded) {
  FakeJni jni;
  JNIEnv* env = jni.env();
  jobject token = jni.newTokenObject();
  // Has a field of the same name and signature as the token, so only the class behind the field ID
  // can tell the two apart.
  jobject stranger = jni.newObject(jni.defineClass("other/Thing", {{"label", "Ljava/lang/String;"}}));
  jclass cls = env->GetObjectClass(token);
  jfieldID label = env->GetFieldID(cls, "label", "Ljava/lang/String;");
  jstring text = env->NewStringUTF("L");

  env->SetObjectField(token, nullptr, text);
  env->SetObjectField(stranger, label, text);
  // The ID and object agree here, but a byte[] does not fit a String field.
  env->SetObjectField(token, label, jni.byteArray({1}));
  EXPECT_EQ(jni.count(Problem::NullFieldId), 1);
  EXPECT_EQ(jni.count(Problem::WrongField), 2);
  EXPECT_EQ(jni.fieldWrites(token, "label"), 0);
  EXPECT_EQ(jni.fieldWrites(stranger, "label"), 0);

  // A correct store still works after the three misuses and adds no violation.
  env->SetObjectField(token, label, text);
  EXPECT_EQ(jni.fieldText(token, "label"), "L");
  EXPECT_EQ(jni.violations().size(), 3u) << jni.report();
}

// ---- Failure injection.

struct InjectionCase {
  Fn fn;
  // Empty for GetObjectClass, whose injected failure returns null without leaving an exception.
  const char* exception;  // what a VM leaves pending on that failure
};

TEST(FakeJniInjection, FailsExactlyTheChosenCall) {
  const InjectionCase cases[] = {
      {Fn::NewByteArray, "java/lang/OutOfMemoryError"},
      {Fn::NewIntArray, "java/lang/OutOfMemoryError"},
      {Fn::NewStringUTF, "java/lang/OutOfMemoryError"},
      {Fn::GetByteArrayElements, "java/lang/OutOfMemoryError"},
      {Fn::GetObjectClass, ""},
  };
  for (const InjectionCase& c : cases) {
    SCOPED_TRACE(fakejni::nameOf(c.fn));
    FakeJni jni;
    JNIEnv* env = jni.env();
    jbyteArray array = jni.byteArray({1});
    jobject token = jni.newTokenObject();
    // Returns const void* so that handles and the borrowed pointer can be checked by the same
    // lines.
    const std::function<const void*()> call = [&]() -> const void* {
      switch (c.fn) {
        case Fn::NewByteArray: return env->NewByteArray(1);
        case Fn::NewIntArray: return env->NewIntArray(1);
        case Fn::NewStringUTF: return env->NewStringUTF("s");
        case Fn::GetByteArrayElements: return env->GetByteArrayElements(array, nullptr);
        default: return env->GetObjectClass(token);
      }
    };
    // Call 1 succeeds, call 2 fails and call 3 succeeds again, which shows that the injection
    // counts only this function's calls and is used up once.
    jni.failCall(c.fn, 2);
    EXPECT_NE(call(), nullptr);
    EXPECT_EQ(jni.pendingException(), "");
    EXPECT_EQ(call(), nullptr);
    EXPECT_EQ(jni.pendingException(), c.exception);
    // With the exception still pending, the third call would itself be a violation.
    jni.clearException();
    EXPECT_NE(call(), nullptr);
    ASSERT_EQ(jni.calls().size(), 3u);
    EXPECT_FALSE(jni.calls()[0].injectedFailure);
    EXPECT_TRUE(jni.calls()[1].injectedFailure);
    EXPECT_FALSE(jni.calls()[2].injectedFailure);
    EXPECT_TRUE(jni.violations().empty()) << jni.report();
  }
  FakeJni jni;
  // This function returns nothing, so there is no null with which it could fail.
  EXPECT_THROW(jni.failCall(Fn::SetByteArrayRegion), std::invalid_argument);
}

// ---- Entries the fake does not implement.

TEST(FakeJniDeathTest, UnimplementedEntryAbortsWithItsName) {
  FakeJni jni;
  JNIEnv* env = jni.env();
  // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program. The
  // dots around FindClass match any character, such as a quote or bracket.
  EXPECT_DEATH(env->FindClass("java/lang/String"), "unexpected JNI call through table slot 6 .FindClass.");
}

// ---- The library's exports, as a check that the fake serves them.

TEST(FakeJniWithLibrary, ExportsWithNoModuleBound) {
  // The results below hold only while no module is bound, so the test stops here otherwise.
  ASSERT_FALSE(moduleBound()) << "nothing in this program initialises a module";
  FakeJni jni;

  jintArray tokens = Java_qorvex_Token_getTokens(jni.env(), nullptr);
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(jni.ints(tokens), std::vector<jint>{});
  // With no tokens to list, the export still makes an array and writes an empty region to it,
  // which must pass the fake's check for a null buffer.
  EXPECT_EQ(jni.trace(), (Lines{"NewIntArray(0)", "SetIntArrayRegion(" + jni.label(tokens) + ", 0, 0)"}));
  EXPECT_TRUE(jni.violations().empty()) << jni.report();

  jni.clearCalls();
  jbyteArray data = jni.byteArray({0x30, 0x31});
  // Without a module the export gives up before it touches the array: the log cleared above stays
  // empty and nothing is borrowed.
  EXPECT_EQ(Java_qorvex_Token_sign(jni.env(), nullptr, 0, 1, data, 0), nullptr);
  EXPECT_EQ(jni.outstandingBorrows(), 0);
  EXPECT_TRUE(jni.calls().empty()) << jni.report();
  EXPECT_EQ(jni.bytes(data), (Bytes{0x30, 0x31}));
}

}  // namespace
