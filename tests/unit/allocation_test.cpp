// sign and decrypt take no heap memory of their own. This executable replaces
// the global operator new and delete (every form) and, where the C library
// lets a program interpose it, malloc and friends, and counts what is taken
// while an export runs.
//
// The fakes allocate freely (the module logs every call, the JNIEnv records
// every JNI call and lends copies), so each of their entries the library calls
// is reached through a gate that stops the count while the fake works: what
// is counted is what the library's own code takes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#if defined(_WIN32)
#include <malloc.h>
#endif

#include "module_rig.h"
#include "cryptoki/cryptoki_binding.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KELVANE_SANITIZED 1
#endif
#endif

// glibc lets a program replace malloc by defining it, and exports its own
// under __libc_* names; a sanitizer runtime already owns these symbols.
#if defined(__GLIBC__) && !defined(KELVANE_SANITIZED)
#define KELVANE_COUNTS_MALLOC 1
#endif

namespace {

struct Counter {
  bool on = false;
  int paused = 0;
  long allocations = 0;
  long releases = 0;
};
Counter counter;

void countAllocation() {
  if (counter.on && counter.paused == 0) ++counter.allocations;
}
void countRelease(void* pointer) {
  if (pointer != nullptr && counter.on && counter.paused == 0) ++counter.releases;
}

// Stops the count for the life of the object: the fakes' own work.
struct Paused {
  Paused() { ++counter.paused; }
  ~Paused() { --counter.paused; }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
};

void* allocate(std::size_t size) {
  countAllocation();
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  countAllocation();
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
#if defined(_WIN32)
  return _aligned_malloc(rounded, align);
#else
  return std::aligned_alloc(align, rounded);
#endif
}

void release(void* pointer) {
  countRelease(pointer);
  std::free(pointer);
}

void releaseAligned(void* pointer) {
  countRelease(pointer);
#if defined(_WIN32)
  _aligned_free(pointer);
#else
  std::free(pointer);
#endif
}

}  // namespace

#if defined(KELVANE_COUNTS_MALLOC)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);

// While counting, operator new above reaches these too, so one `new` counts
// twice; only zero matters.
void* malloc(std::size_t size) noexcept {
  countAllocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  countAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) noexcept {
  countAllocation();
  return __libc_realloc(pointer, size);
}
void free(void* pointer) noexcept {
  countRelease(pointer);
  __libc_free(pointer);
}
}
#endif

void* operator new(std::size_t size) {
  void* pointer = allocate(size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  void* pointer = allocateAligned(size, alignment);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAligned(size, alignment);
}

void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { releaseAligned(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(pointer); }
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(pointer); }

namespace {

using rig::BoundSlot;
using rig::printedBy;

// ---- Gates around the fake module's entries.

CK_FUNCTION_LIST fakeEntries;  // the fake's list, as the gates call it
CK_FUNCTION_LIST gatedEntries;

template <typename Entry, Entry CK_FUNCTION_LIST::*member>
struct ModuleGate;
template <typename... Args, CK_RV (*CK_FUNCTION_LIST::*member)(Args...)>
struct ModuleGate<CK_RV (*)(Args...), member> {
  static CK_RV call(Args... args) {
    Paused paused;
    return (fakeEntries.*member)(args...);
  }
};
#define KELVANE_GATE(name) \
  gatedEntries.name = &ModuleGate<decltype(CK_FUNCTION_LIST::name), &CK_FUNCTION_LIST::name>::call

// ---- Gates around the fake JNIEnv's entries.

struct GatedEnv {
  JNIEnv env;  // first, so that the JNIEnv* an entry gets is the GatedEnv's address
  JNIEnv* fake;
  JNINativeInterface_ table;
};

template <typename Entry, Entry JNINativeInterface_::*member>
struct JniGate;
template <typename Result, typename... Args, Result(JNICALL* JNINativeInterface_::*member)(JNIEnv*, Args...)>
struct JniGate<Result(JNICALL*)(JNIEnv*, Args...), member> {
  static Result JNICALL call(JNIEnv* env, Args... args) {
    Paused paused;
    JNIEnv* fake = reinterpret_cast<GatedEnv*>(env)->fake;
    return (fake->functions->*member)(fake, args...);
  }
};
#define KELVANE_JNI_GATE(name) \
  gated.table.name = &JniGate<decltype(JNINativeInterface_::name), &JNINativeInterface_::name>::call

class Allocations : public BoundSlot {
 protected:
  void SetUp() override {
    BoundSlot::SetUp();
    key = slot().addRsaPrivateKey({0x01});
    session = openSession(true);

    fakeEntries = *functionList;
    gatedEntries = fakeEntries;
    KELVANE_GATE(C_FindObjectsInit);
    KELVANE_GATE(C_FindObjects);
    KELVANE_GATE(C_FindObjectsFinal);
    KELVANE_GATE(C_SignInit);
    KELVANE_GATE(C_Sign);
    KELVANE_GATE(C_DecryptInit);
    KELVANE_GATE(C_Decrypt);
    KELVANE_GATE(C_GetSlotInfo);
    KELVANE_GATE(C_GetTokenInfo);
    bound = functionList;
    functionList = &gatedEntries;

    gated.fake = jni.env();
    gated.table = *jni.env()->functions;
    KELVANE_JNI_GATE(GetByteArrayElements);
    KELVANE_JNI_GATE(GetArrayLength);
    KELVANE_JNI_GATE(ReleaseByteArrayElements);
    KELVANE_JNI_GATE(NewByteArray);
    KELVANE_JNI_GATE(SetByteArrayRegion);
    KELVANE_JNI_GATE(GetObjectClass);
    KELVANE_JNI_GATE(GetFieldID);
    KELVANE_JNI_GATE(NewStringUTF);
    KELVANE_JNI_GATE(SetObjectField);
    gated.env.functions = &gated.table;
  }

  void TearDown() override {
    functionList = bound;
    BoundSlot::TearDown();
  }

  // Counts what `action` takes from the heap, the gated fakes excepted.
  static Counter counted(const std::function<void()>& action) {
    counter = Counter{};
    counter.on = true;
    action();
    counter.on = false;
    return counter;
  }

  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_FUNCTION_LIST_PTR bound = nullptr;
  GatedEnv gated{};
};

// The counter itself: it must see what code outside the gates takes, or a
// zero below would prove nothing.
TEST_F(Allocations, CounterSeesOperatorNew) {
  const Counter seen = counted([] { ::operator delete(::operator new(16)); });
#if defined(KELVANE_COUNTS_MALLOC)
  EXPECT_EQ(seen.allocations, 2);  // operator new reaches the counted malloc as well
  EXPECT_EQ(seen.releases, 2);
#else
  EXPECT_EQ(seen.allocations, 1);
  EXPECT_EQ(seen.releases, 1);
#endif
}

TEST_F(Allocations, CounterSeesMalloc) {
#if defined(KELVANE_COUNTS_MALLOC)
  const Counter seen = counted([] {
    // Through volatile pointers, so that the pair cannot be optimised away.
    void* (*volatile allocator)(std::size_t) = &std::malloc;
    void (*volatile deallocator)(void*) = &std::free;
    deallocator(allocator(16));
  });
  EXPECT_EQ(seen.allocations, 1);
  EXPECT_EQ(seen.releases, 1);
#else
  GTEST_SKIP() << "malloc cannot be interposed in this build (not glibc, or a sanitizer owns it): "
                  "only operator new and delete are counted";
#endif
}

// The gates stop the count for the fakes' work, which does allocate: the fake
// JNIEnv lends guarded copies (and on Linux the fake module's allocations
// would reach the replaced operator new as well).
TEST_F(Allocations, GatesHideTheFakesWork) {
  jbyteArray data = jni.byteArray({1, 2, 3});
  const auto borrowAndSearch = [&](JNIEnv* env) {
    jbyte* elements = env->GetByteArrayElements(data, nullptr);
    env->ReleaseByteArrayElements(data, elements, 0);
    CK_OBJECT_HANDLE handles[searchCapacity];
    CK_ULONG count = searchCapacity;
    findRsaKeys(session, CKO_PRIVATE_KEY, handles, &count);
  };
  const Counter gatedCount = counted([&] { borrowAndSearch(&gated.env); });
  EXPECT_EQ(gatedCount.allocations, 0);
  EXPECT_EQ(gatedCount.releases, 0);
  const Counter ungatedCount = counted([&] { borrowAndSearch(jni.env()); });
  EXPECT_GT(ungatedCount.allocations, 0);
}

TEST_F(Allocations, SignAndDecryptTakeNothingFromTheHeap) {
  struct Case {
    const char* name;
    jbyteArray(JNICALL* exported)(JNIEnv*, jclass, jint, jint, jbyteArray, jint);
    jint keyIndex;
    std::function<void()> script;
    bool succeeds;
    const char* printed;
  };
  const Case cases[] = {
      {"sign", &Java_qorvex_Token_sign, 0, nullptr, true, ""},
      {"decrypt", &Java_qorvex_Token_decrypt, 0, nullptr, true, ""},
      {"sign refused", &Java_qorvex_Token_sign, 0, [] { fake::failCall(fake::Call::Sign, CKR_DEVICE_ERROR); }, false,
       "Sign failed Error code=30=48\n"},
      {"decrypt without such a key", &Java_qorvex_Token_decrypt, 1, nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script) c.script();
    jbyteArray data = jni.byteArray({1, 2, 3, 4});
    fake::clearLog();
    jbyteArray result = nullptr;
    Counter seen;
    const std::string printed = printedBy([&] {
      seen = counted([&] { result = c.exported(&gated.env, nullptr, 0, rig::javaInt(session), data, c.keyIndex); });
    });
    EXPECT_EQ(seen.allocations, 0);
    EXPECT_EQ(seen.releases, 0);
    EXPECT_EQ(result != nullptr, c.succeeds);
    EXPECT_EQ(printed, c.printed);
    EXPECT_GE(fake::callCount(fake::Call::FindObjects), 1u) << "the call did reach the module";
  }
}

// The texts are converted on the stack, whatever the bytes: the widest
// output (an invalid byte is three bytes of U+FFFD) included.
TEST_F(Allocations, GetTokenInfoTakesNothingFromTheHeap) {
  struct Case {
    const char* name;
    std::string description;
    std::string label;
  };
  const Case cases[] = {
      {"ASCII", "reader", "label"},
      {"emoji and a sequence cut at the end", "\xf0\x9f\x94\x91 reader", std::string(30, 'l') + "\xe2\x82"},
      {"invalid bytes only", std::string(64, '\xff'), std::string(32, '\x80')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slot().setDescription(c.description).setLabel(c.label);
    jobject token = jni.newTokenObject();
    jlong result = -1;
    const Counter seen =
        counted([&] { result = Java_qorvex_Token_getTokenInfo(&gated.env, token, 0, rig::javaInt(slotId)); });
    EXPECT_EQ(seen.allocations, 0);
    EXPECT_EQ(seen.releases, 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(jni.fieldWrites(token, "label"), 1) << "the call did set the fields";
  }
}

}  // namespace
