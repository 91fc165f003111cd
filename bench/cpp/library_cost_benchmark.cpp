// The library's own cost per call. Each export runs through a JNIEnv that
// answers at once (lean_jni.h) against the fake module with its call log off,
// paired with a baseline that makes the very same module and JNI calls, in the
// same order, straight from this file. What an export costs beyond its
// baseline is the library's own code. Heap allocations are counted while the
// export runs; the fake module's own are not (its entries run with counting
// paused), and the lean JNIEnv makes none.
//
// Run it with scripts/bench.sh cpp. It is no test: no figure is asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cryptoki/cryptoki_binding.h"
#include "fake_jni.h"
#include "fake_token.h"
#include "heap_count.h"
#include "lean_jni.h"
#include "qorvex_Token.h"

namespace {

// ---------------------------------------------------------------------------
// The module as the library sees it: the fake's entries, each wrapped so that
// the fake's own allocations are not counted and every call is counted.

CK_FUNCTION_LIST fakeEntries;
CK_FUNCTION_LIST wrappedEntries;
std::uint64_t moduleCalls = 0;

template <auto Entry>
struct Wrapped;

template <typename... Args, CK_RV (*CK_FUNCTION_LIST::*Entry)(Args...)>
struct Wrapped<Entry> {
  static CK_RV call(Args... args) {
    ++moduleCalls;
    heapcount::Paused paused;
    return (fakeEntries.*Entry)(args...);
  }
};

#define BENCH_MODULE_ENTRIES(X)                                                                                \
  X(C_Initialize)                                                                                              \
  X(C_GetInfo) X(C_GetSlotList) X(C_GetSlotInfo) X(C_GetTokenInfo) X(C_OpenSession) X(C_CloseSession)          \
      X(C_CloseAllSessions) X(C_Login) X(C_Logout) X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal) \
          X(C_GetAttributeValue) X(C_SignInit) X(C_Sign) X(C_DecryptInit) X(C_Decrypt)

void wrapModule() {
  fakeEntries = *functionList;
  wrappedEntries = fakeEntries;
#define BENCH_WRAP(entry) wrappedEntries.entry = &Wrapped<&CK_FUNCTION_LIST::entry>::call;
  BENCH_MODULE_ENTRIES(BENCH_WRAP)
#undef BENCH_WRAP
  functionList = &wrappedEntries;
}

// ---------------------------------------------------------------------------
// The token: laid out like the SoftHSM2 fixture (two RSA key pairs, the first
// with a certificate, and a second slot), so the searches make as many calls.

constexpr CK_SLOT_ID tokenSlot = 0x4333EA25;
constexpr CK_SLOT_ID otherSlot = 1;
constexpr CK_ULONG searchRoom = 20;
constexpr CK_ULONG operationRoom = 1000;

struct Bench {
  leanjni::LeanJni jni;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE privateKey = 0;
  fake::Bytes digestInfo;
  fake::Bytes ciphertext;
  fake::Bytes plaintext;
  fake::Bytes certificate;
  jbyteArray digestInfoArray = nullptr;
  jbyteArray ciphertextArray = nullptr;
};

Bench* bench = nullptr;

fake::Bytes sha256DigestInfo() {
  // DER prefix of a SHA-256 DigestInfo, then a 32-byte digest: 51 bytes.
  fake::Bytes bytes = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  for (unsigned char i = 0; i < 32; ++i) bytes.push_back(static_cast<unsigned char>(0xA0 + i));
  return bytes;
}

fake::Bytes certificateBytes() {
  // A DER SEQUENCE of the size of the fixture's certificate.
  fake::Bytes der = {0x30, 0x82, 0x03, 0x0b};
  for (unsigned i = 0; i < 0x030b; ++i) der.push_back(static_cast<unsigned char>(i * 7));
  return der;
}

// ---------------------------------------------------------------------------
// Baselines: the module and JNI calls of each export, and nothing else.

CK_ULONG findAll(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session, CK_ATTRIBUTE* searchTemplate,
                 CK_OBJECT_HANDLE* handles) {
  list->C_FindObjectsInit(session, searchTemplate, 2);
  CK_ULONG stored = 0;
  while (stored < searchRoom) {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    if (list->C_FindObjects(session, &handle, 1, &found) != CKR_OK || found == 0) break;
    handles[stored++] = handle;
  }
  list->C_FindObjectsFinal(session);
  return stored;
}

CK_ULONG findRsa(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass,
                 CK_OBJECT_HANDLE* handles) {
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_KEY_TYPE, &keyType, sizeof keyType}};
  return findAll(list, session, keyTemplate, handles);
}

jbyteArray rawKeyOperation(CK_C_SignInit CK_FUNCTION_LIST::*init, CK_C_Sign CK_FUNCTION_LIST::*run, jbyteArray data) {
  JNIEnv* env = bench->jni.env();
  CK_FUNCTION_LIST_PTR list = functionList;
  jbyte* elements = env->GetByteArrayElements(data, nullptr);
  const jsize length = env->GetArrayLength(data);
  CK_OBJECT_HANDLE handles[searchRoom];
  CK_RV rv = CKR_GENERAL_ERROR;
  CK_BYTE output[operationRoom];
  CK_ULONG outputLength = operationRoom;
  if (findRsa(list, bench->session, CKO_PRIVATE_KEY, handles) > 0) {
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    rv = (list->*init)(bench->session, &mechanism, handles[0]);
    if (rv == CKR_OK) {
      rv = (list->*run)(bench->session, reinterpret_cast<CK_BYTE_PTR>(elements), static_cast<CK_ULONG>(length), output,
                        &outputLength);
    }
  }
  env->ReleaseByteArrayElements(data, elements, 0);
  if (rv != CKR_OK) return nullptr;
  jbyteArray result = env->NewByteArray(static_cast<jsize>(outputLength));
  env->SetByteArrayRegion(result, 0, static_cast<jsize>(outputLength), reinterpret_cast<const jbyte*>(output));
  return result;
}

jbyteArray rawSign() {
  return rawKeyOperation(&CK_FUNCTION_LIST::C_SignInit, &CK_FUNCTION_LIST::C_Sign, bench->digestInfoArray);
}

jbyteArray rawDecrypt() {
  return rawKeyOperation(&CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt, bench->ciphertextArray);
}

jbyteArray rawGetCert() {
  JNIEnv* env = bench->jni.env();
  CK_FUNCTION_LIST_PTR list = functionList;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  if (list->C_OpenSession(tokenSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return nullptr;
  jbyteArray result = nullptr;
  CK_OBJECT_HANDLE handles[searchRoom];
  if (findRsa(list, session, CKO_PUBLIC_KEY, handles) > 0) {
    CK_BYTE keyId[100];
    CK_ATTRIBUTE idAttribute = {CKA_ID, nullptr, 0};
    list->C_GetAttributeValue(session, handles[0], &idAttribute, 1);
    idAttribute.pValue = keyId;
    list->C_GetAttributeValue(session, handles[0], &idAttribute, 1);

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE certificateTemplate[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                          {CKA_ID, keyId, idAttribute.ulValueLen}};
    if (findAll(list, session, certificateTemplate, handles) > 0) {
      static CK_BYTE idBlock[100];
      static CK_BYTE valueBlock[8192];
      CK_ATTRIBUTE readTemplate[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
      list->C_GetAttributeValue(session, handles[0], readTemplate, 2);
      readTemplate[0].pValue = idBlock;
      readTemplate[1].pValue = valueBlock;
      if (list->C_GetAttributeValue(session, handles[0], readTemplate, 2) == CKR_OK) {
        const auto length = static_cast<jsize>(readTemplate[1].ulValueLen);
        result = env->NewByteArray(length);
        env->SetByteArrayRegion(result, 0, length, reinterpret_cast<const jbyte*>(valueBlock));
      }
    }
  }
  list->C_CloseSession(session);
  return result;
}

jintArray rawGetTokens() {
  JNIEnv* env = bench->jni.env();
  CK_FUNCTION_LIST_PTR list = functionList;
  CK_ULONG count = 0;
  list->C_GetSlotList(CK_FALSE, nullptr, &count);
  CK_SLOT_ID slots[16];
  CK_ULONG written = count;
  list->C_GetSlotList(CK_FALSE, slots, &written);
  jint present[16];
  jsize found = 0;
  CK_SLOT_INFO info{};
  for (CK_ULONG i = 0; i < written; ++i) {
    if (list->C_GetSlotInfo(slots[i], &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) != 0) {
      present[found++] = static_cast<jint>(slots[i]);
    }
  }
  jintArray result = env->NewIntArray(found);
  env->SetIntArrayRegion(result, 0, found, present);
  return result;
}

template <std::size_t N>
void rawSetField(JNIEnv* env, jobject object, jclass objectClass, const char* name, const unsigned char (&field)[N]) {
  char text[N + 1];
  std::memcpy(text, field, N);
  text[N] = '\0';
  jfieldID id = env->GetFieldID(objectClass, name, "Ljava/lang/String;");
  env->SetObjectField(object, id, env->NewStringUTF(text));
}

jlong rawGetTokenInfo() {
  JNIEnv* env = bench->jni.env();
  CK_FUNCTION_LIST_PTR list = functionList;
  jobject object = bench->jni.tokenObject();
  CK_SLOT_INFO slotInfo{};
  if (list->C_GetSlotInfo(tokenSlot, &slotInfo) != CKR_OK || (slotInfo.flags & CKF_TOKEN_PRESENT) == 0) return -1;
  jclass objectClass = env->GetObjectClass(object);
  rawSetField(env, object, objectClass, "readerName", slotInfo.slotDescription);
  CK_TOKEN_INFO tokenInfo{};
  if (list->C_GetTokenInfo(tokenSlot, &tokenInfo) != CKR_OK) return -1;
  rawSetField(env, object, objectClass, "manufacturer", tokenInfo.manufacturerID);
  rawSetField(env, object, objectClass, "serialNumber", tokenInfo.serialNumber);
  rawSetField(env, object, objectClass, "label", tokenInfo.label);
  return 0;
}

// ---------------------------------------------------------------------------
// The exports.

jbyteArray exportSign(JNIEnv* env, jbyteArray data) {
  return Java_qorvex_Token_sign(env, nullptr, 0, static_cast<jint>(bench->session), data, 0);
}
jbyteArray exportDecrypt(JNIEnv* env, jbyteArray data) {
  return Java_qorvex_Token_decrypt(env, nullptr, 0, static_cast<jint>(bench->session), data, 0);
}
jbyteArray exportGetCert(JNIEnv* env) {
  return Java_qorvex_Token_getCert(env, nullptr, 0, static_cast<jint>(tokenSlot), 0);
}
jintArray exportGetTokens(JNIEnv* env) { return Java_qorvex_Token_getTokens(env, nullptr); }
jlong exportGetTokenInfo(JNIEnv* env, jobject object) {
  return Java_qorvex_Token_getTokenInfo(env, object, 0, static_cast<jint>(tokenSlot));
}

// ---------------------------------------------------------------------------
// Set-up and the checks that make the figures mean something: every export
// once through the test rig's JNIEnv (which checks each JNI use), and every
// baseline against its export.

bool fail(const std::string& why) {
  std::fprintf(stderr, "library_cost_benchmark: %s\n", why.c_str());
  return false;
}

bool checkThroughRig() {
  fakejni::FakeJni rig;
  auto clean = [&rig](const char* what) {
    if (!rig.violations().empty() || rig.outstandingBorrows() != 0) {
      return fail(std::string(what) + " misuses JNI:\n" + rig.report());
    }
    return true;
  };
  jbyteArray signature = exportSign(rig.env(), rig.byteArray(bench->digestInfo));
  if (signature == nullptr || rig.bytes(signature) != fake::expectedSignature(bench->privateKey, bench->digestInfo)) {
    return fail("sign through the test rig gave no or a wrong signature");
  }
  if (!clean("sign")) return false;
  jbyteArray plaintext = exportDecrypt(rig.env(), rig.byteArray(bench->ciphertext));
  if (plaintext == nullptr || rig.bytes(plaintext) != bench->plaintext) {
    return fail("decrypt through the test rig gave no or a wrong plaintext");
  }
  if (!clean("decrypt")) return false;
  jbyteArray certificate = exportGetCert(rig.env());
  if (certificate == nullptr || rig.bytes(certificate) != bench->certificate) {
    return fail("getCert through the test rig gave no or a wrong certificate");
  }
  if (!clean("getCert")) return false;
  jintArray tokens = exportGetTokens(rig.env());
  const std::vector<jint> expected = {static_cast<jint>(tokenSlot), static_cast<jint>(otherSlot)};
  if (tokens == nullptr || rig.ints(tokens) != expected)
    return fail("getTokens through the test rig gave a wrong list");
  if (!clean("getTokens")) return false;
  jobject token = rig.newTokenObject();
  if (exportGetTokenInfo(rig.env(), token) != 0 ||
      rig.fieldText(token, "label").value_or("").rfind("kelvane-test", 0) != 0) {
    return fail("getTokenInfo through the test rig failed");
  }
  return clean("getTokenInfo");
}

bool checkBaselines() {
  leanjni::LeanJni& jni = bench->jni;
  JNIEnv* env = jni.env();
  auto sameBytes = [&jni](jbyteArray a, jbyteArray b) {
    return a != nullptr && b != nullptr && jni.bytes(a) == jni.bytes(b);
  };
  if (!sameBytes(exportSign(env, bench->digestInfoArray), rawSign()))
    return fail("the sign baseline differs from sign");
  if (!sameBytes(exportDecrypt(env, bench->ciphertextArray), rawDecrypt())) {
    return fail("the decrypt baseline differs from decrypt");
  }
  if (!sameBytes(exportGetCert(env), rawGetCert())) return fail("the getCert baseline differs from getCert");
  jintArray tokens = exportGetTokens(env);
  jintArray rawTokens = rawGetTokens();
  if (tokens == nullptr || rawTokens == nullptr || jni.ints(tokens) != jni.ints(rawTokens)) {
    return fail("the getTokens baseline differs from getTokens");
  }
  if (exportGetTokenInfo(env, jni.tokenObject()) != 0) return fail("getTokenInfo failed");
  const std::string label = jni.fieldText("label");
  if (rawGetTokenInfo() != 0 || jni.fieldText("label") != label) return fail("the getTokenInfo baseline differs");
  return true;
}

bool setUp() {
  bench = new Bench;
  fake::reset();
  fake::setLogging(false);
  fake::Slot slot = fake::addSlot(tokenSlot);
  slot.setLabel("kelvane-test").setManufacturer("SoftHSM project");
  bench->privateKey = slot.addRsaPrivateKey({0x01}, 256, "k0");
  slot.addRsaPrivateKey({0x02}, 256, "k1");
  slot.addRsaPublicKey({0x01}, 256, "k0");
  slot.addRsaPublicKey({0x02}, 256, "k1");
  bench->certificate = certificateBytes();
  slot.addCertificate({0x01}, bench->certificate, "k0");
  fake::addSlot(otherSlot);

  bench->digestInfo = sha256DigestInfo();
  bench->ciphertext = fake::Bytes(256, 0x42);
  bench->plaintext = fake::Bytes(32, 0x17);
  fake::setPlaintext(bench->privateKey, bench->plaintext);

  const CK_RV rv = loadModule(KELVANE_BENCH_FAKE_MODULE);
  if (rv != CKR_OK) return fail(std::string("the fake module did not start: ") + rvName(rv));
  wrapModule();

  leanjni::LeanJni& jni = bench->jni;
  const jlong login =
      Java_qorvex_Token_login(jni.env(), nullptr, 0, static_cast<jint>(tokenSlot), jni.byteArray({'1', '2', '3', '4'}));
  if (login < 0) return fail("login on the fake token failed");
  bench->session = static_cast<CK_SESSION_HANDLE>(login);
  bench->digestInfoArray = jni.byteArray(bench->digestInfo);
  bench->ciphertextArray = jni.byteArray(bench->ciphertext);
  return checkThroughRig() && checkBaselines();
}

// ---------------------------------------------------------------------------
// Measuring. Each benchmark pairs an export with its baseline: every iteration
// runs a batch of each, in alternating order, so that drift and the load of
// other processes fall on both alike. The reported time is that of one export
// call; the counters per call are
//   baseline_ns   the baseline's time
//   own_ns        the export's time less the baseline's: the library's own code
//   allocs        heap allocations made by the export (the baseline makes none)
//   module_calls  calls into the module by the export; a baseline making a
//                 different number is an error, reported instead of figures.

constexpr int batch = 16;

template <typename Call>
std::chrono::steady_clock::duration timeBatch(Call call, bool& failed) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < batch; ++i) {
    auto result = call();
    benchmark::DoNotOptimize(result);
    failed |= !result;
  }
  return std::chrono::steady_clock::now() - start;
}

template <typename Export, typename Baseline>
void measure(benchmark::State& state, Export exportCall, Baseline baselineCall) {
  std::chrono::steady_clock::duration exportTime{};
  std::chrono::steady_clock::duration baselineTime{};
  std::uint64_t allocations = 0;
  std::uint64_t exportModuleCalls = 0;
  std::uint64_t baselineModuleCalls = 0;
  bool failed = false;
  bool exportFirst = true;
  auto runExport = [&] {
    const std::uint64_t allocationsBefore = heapcount::allocations();
    const std::uint64_t callsBefore = moduleCalls;
    std::chrono::steady_clock::duration time;
    {
      heapcount::Counting counting;
      time = timeBatch(exportCall, failed);
    }
    allocations += heapcount::allocations() - allocationsBefore;
    exportModuleCalls += moduleCalls - callsBefore;
    exportTime += time;
    return time;
  };
  auto runBaseline = [&] {
    const std::uint64_t callsBefore = moduleCalls;
    const auto time = timeBatch(baselineCall, failed);
    baselineModuleCalls += moduleCalls - callsBefore;
    baselineTime += time;
  };
  for (auto _ : state) {
    std::chrono::steady_clock::duration time;
    if (exportFirst) {
      time = runExport();
      runBaseline();
    } else {
      runBaseline();
      time = runExport();
    }
    exportFirst = !exportFirst;
    state.SetIterationTime(std::chrono::duration<double>(time).count() / batch);
  }
  if (failed) {
    state.SkipWithError("a call failed");
    return;
  }
  if (exportModuleCalls != baselineModuleCalls) {
    state.SkipWithError("the baseline makes another number of module calls than the export");
    return;
  }
  const double calls = static_cast<double>(state.iterations()) * batch;
  const auto nanoseconds = [calls](std::chrono::steady_clock::duration total) {
    return std::chrono::duration<double, std::nano>(total).count() / calls;
  };
  state.counters["baseline_ns"] = nanoseconds(baselineTime);
  state.counters["own_ns"] = nanoseconds(exportTime) - nanoseconds(baselineTime);
  state.counters["allocs"] = static_cast<double>(allocations) / calls;
  state.counters["module_calls"] = static_cast<double>(exportModuleCalls) / calls;
}

void sign(benchmark::State& state) {
  measure(
      state, [] { return exportSign(bench->jni.env(), bench->digestInfoArray); }, rawSign);
}
void decrypt(benchmark::State& state) {
  measure(
      state, [] { return exportDecrypt(bench->jni.env(), bench->ciphertextArray); }, rawDecrypt);
}
void getCert(benchmark::State& state) {
  measure(
      state, [] { return exportGetCert(bench->jni.env()); }, rawGetCert);
}
void getTokens(benchmark::State& state) {
  measure(
      state, [] { return exportGetTokens(bench->jni.env()); }, rawGetTokens);
}
void getTokenInfo(benchmark::State& state) {
  measure(
      state, [] { return exportGetTokenInfo(bench->jni.env(), bench->jni.tokenObject()) == 0; },
      [] { return rawGetTokenInfo() == 0; });
}

// sign through the test rig's JNIEnv, which records every JNI call as text and
// finds handles by a linear search over every object it ever made: it shows
// why the lean JNIEnv does the timing. A fresh rig per run and a fixed number
// of calls.
void signThroughTestRig(benchmark::State& state) {
  fakejni::FakeJni rig;
  jbyteArray data = rig.byteArray(bench->digestInfo);
  bool failed = false;
  for (auto _ : state) {
    jbyteArray result = exportSign(rig.env(), data);
    benchmark::DoNotOptimize(result);
    failed |= result == nullptr;
  }
  if (failed) state.SkipWithError("a call failed");
}

// Manual time counts the export batches only, about half of the time spent.
BENCHMARK(sign)->UseManualTime()->MinTime(0.1);
BENCHMARK(decrypt)->UseManualTime()->MinTime(0.1);
BENCHMARK(getCert)->UseManualTime()->MinTime(0.1);
BENCHMARK(getTokens)->UseManualTime()->MinTime(0.1);
BENCHMARK(getTokenInfo)->UseManualTime()->MinTime(0.1);
BENCHMARK(signThroughTestRig)->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!setUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!fake::log().empty()) {
    std::fprintf(stderr, "library_cost_benchmark: the fake module logged calls: its figures include the log\n");
    return 1;
  }
  return 0;
}
