// sign and decrypt through the fake JNIEnv: what reaches the module, what comes
// back to Java, the failure lines, and the borrowed elements on every path.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "module_rig.h"
#include "cryptoki/cryptoki_binding.h"
#include "token/token_native.h"

namespace {

using rig::BoundSlot;
using rig::Bytes;
using rig::printedBy;
using Names = std::vector<std::string>;

struct Operation {
  const char* name;
  jbyteArray(JNICALL* exported)(JNIEnv*, jclass, jint, jint, jbyteArray, jint);
  fake::Call init;
  fake::Call run;
  const char* failure;  // the start of the printed line
};

const Operation signing{"sign", &Java_qorvex_Token_sign, fake::Call::SignInit, fake::Call::Sign, "Sign failed "};
const Operation decryption{"decrypt", &Java_qorvex_Token_decrypt, fake::Call::DecryptInit, fake::Call::Decrypt,
                           "Decrypt failed "};
const Operation* const bothOperations[] = {&signing, &decryption};

const Names borrowOnly = {"GetByteArrayElements", "GetArrayLength", "ReleaseByteArrayElements"};
const Names borrowThenResult = {"GetByteArrayElements", "GetArrayLength", "ReleaseByteArrayElements",
                                "NewByteArray", "SetByteArrayRegion"};

class KeyOperations : public BoundSlot {
 protected:
  void SetUp() override {
    BoundSlot::SetUp();
    freshToken();
  }

  // A token with one RSA private key and a logged-in session; the fake's
  // scripts and any operation left active are gone.
  void freshToken() {
    resetModule();
    key = slot().addRsaPrivateKey({0x01});
    session = openSession(true);
  }

  // Runs the export on a fresh log; the Java result, and what was printed.
  jbyteArray run(const Operation& operation, CK_SESSION_HANDLE onSession, jbyteArray data, jint keyIndex,
                 std::string* printed) {
    fake::clearLog();
    jni.clearCalls();
    jbyteArray result = nullptr;
    *printed = printedBy([&] { result = operation.exported(jni.env(), nullptr, 0, rig::javaInt(onSession), data, keyIndex); });
    return result;
  }

  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

TEST_F(KeyOperations, ReturnExactlyWhatTheModuleProduced) {
  const Bytes digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                            0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20, 0xAA, 0xBB, 0xCC, 0xDD};
  struct Case {
    const char* name;
    const Operation& operation;
    std::function<Bytes()> arrange;  // the data to send; may script the fake
    std::function<Bytes(const Bytes& data)> expected;
  };
  const Case cases[] = {
      {"signature of a 2048-bit key", signing, [&] { return digestInfo; },
       [&](const Bytes& data) { return fake::expectedSignature(key, data); }},
      {"signature of empty data", signing, [] { return Bytes{}; },
       [&](const Bytes& data) { return fake::expectedSignature(key, data); }},
      {"signature filling the whole area", signing,
       [&] {
         fake::setOutputLength(fake::Call::Sign, keyOperationCapacity);
         return digestInfo;
       },
       [&](const Bytes& data) { return fake::expectedSignature(key, data); }},
      {"short plaintext", decryption, [&] { return fake::ciphertextFor(key, {'h', 'e', 'l', 'l', 'o'}); },
       [](const Bytes&) { return Bytes{'h', 'e', 'l', 'l', 'o'}; }},
      // Longer than 128 bytes: fits only because the whole area is announced.
      {"200-byte plaintext", decryption,
       [&] {
         fake::setPlaintext(key, Bytes(200, 0x42));
         return Bytes(256, 0x01);
       },
       [](const Bytes&) { return Bytes(200, 0x42); }},
      {"plaintext of empty data", decryption, [] { return Bytes{}; }, [](const Bytes&) { return Bytes{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshToken();
    const Bytes data = c.arrange();
    const Bytes expected = c.expected(data);
    std::string printed;
    jbyteArray result = run(c.operation, session, jni.byteArray(data), 0, &printed);

    ASSERT_NE(result, nullptr);
    EXPECT_EQ(jni.bytes(result), expected);
    EXPECT_EQ(printed, "");

    const auto inits = fake::callsTo(c.operation.init);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].session, session);
    EXPECT_EQ(inits[0].object, key);
    EXPECT_FALSE(inits[0].mechanismNull);
    EXPECT_EQ(inits[0].mechanism, CKM_RSA_PKCS);
    EXPECT_EQ(inits[0].mechanismParameter, nullptr);
    EXPECT_EQ(inits[0].mechanismParameterLength, 0u);

    const auto runs = fake::callsTo(c.operation.run);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].session, session);
    EXPECT_EQ(runs[0].input, data);
    EXPECT_EQ(runs[0].inputLength, data.size());
    EXPECT_FALSE(runs[0].outputNull);
    EXPECT_EQ(runs[0].outputCapacity, keyOperationCapacity) << "both operations announce the whole area";
    EXPECT_EQ(runs[0].outputLength, expected.size());

    // The loan ends before the result array exists.
    EXPECT_EQ(jni.callNames(), borrowThenResult);
    const auto& calls = jni.calls();
    ASSERT_EQ(calls.size(), borrowThenResult.size());
    EXPECT_EQ(calls[2].mode, 0);
    EXPECT_EQ(calls[3].length, static_cast<jsize>(expected.size()));
    EXPECT_EQ(calls[4].start, 0);
    EXPECT_EQ(calls[4].length, static_cast<jsize>(expected.size()));
  }
}

// A refused init call or operation prints one line with the result's name and
// its value as a signed 32-bit decimal, and Java gets null.
TEST_F(KeyOperations, RefusalsPrintOneLineAndGiveNull) {
  struct Case {
    const Operation& operation;
    std::function<void()> script;
    Bytes data;
    std::string line;
    bool operationCalled;
  };
  const Case cases[] = {
      {decryption, [] { fake::failCall(fake::Call::DecryptInit, CKR_MECHANISM_INVALID); }, {1},
       "Decrypt failed CKR_MECHANISM_INVALID=112\n", false},
      {signing, [] { fake::failCall(fake::Call::Sign, CKR_BUFFER_TOO_SMALL); }, {1},
       "Sign failed Error code=150=336\n", true},
      {signing, [] { fake::failCall(fake::Call::SignInit, 0x80000001UL); }, {1},
       "Sign failed Error code=80000001=-2147483647\n", false},
      {decryption, [] { fake::failCall(fake::Call::Decrypt, CKR_VENDOR_DEFINED); }, {1},
       "Decrypt failed Error code=80000000=-2147483648\n", true},
      {decryption, [] { fake::failCall(fake::Call::DecryptInit, CKR_OPERATION_ACTIVE); }, {1},
       "Decrypt failed Error code=90=144\n", false},
      {signing, [] { fake::failCall(fake::Call::Sign, CKR_SESSION_HANDLE_INVALID); }, {1},
       "Sign failed CKR_SESSION_HANDLE_INVALID=179\n", true},
      // The fake checks the PKCS #1 padding room of its 256-byte modulus.
      {signing, nullptr, Bytes(246, 0x01), "Sign failed Error code=21=33\n", true},
      // More than the area holds: the module's own too-small answer.
      {decryption, [] { fake::setOutputLength(fake::Call::Decrypt, keyOperationCapacity + 1); }, {1},
       "Decrypt failed Error code=150=336\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    freshToken();
    if (c.script) c.script();

    std::string printed;
    EXPECT_EQ(run(c.operation, session, jni.byteArray(c.data), 0, &printed), nullptr);
    EXPECT_EQ(printed, c.line);
    EXPECT_EQ(fake::callCount(c.operation.init), 1u);
    EXPECT_EQ(fake::callCount(c.operation.run), c.operationCalled ? 1u : 0u);
    EXPECT_EQ(jni.callNames(), borrowOnly);
  }
}

// No key at the index, or no way to reach the module: null and silence.
TEST_F(KeyOperations, NoKeyOrNoDataGivesNullAndPrintsNothing) {
  struct Case {
    const char* name;
    std::function<CK_SESSION_HANDLE()> arrange;
    bool nullData;
    jint index;
    Names jniCalls;
    bool moduleCalled;
  };
  const Case cases[] = {
      {"index past the only key", [&] { return session; }, false, 1, borrowOnly, true},
      {"negative index", [&] { return session; }, false, -1, borrowOnly, true},
      {"token not logged in",
       [&] {
         fake::Slot other = fake::addSlot(slotId + 1);
         other.addRsaPrivateKey({0x02});
         return openSession(false, other.id());
       },
       false, 0, borrowOnly, true},
      {"closed session",
       [&] {
         const CK_SESSION_HANDLE closed = openSession(true);
         fake::functionList()->C_CloseSession(closed);
         return closed;
       },
       false, 0, borrowOnly, true},
      {"unknown session handle", [] { return CK_SESSION_HANDLE{0x7FFF0000}; }, false, 0, borrowOnly, true},
      {"null data", [&] { return session; }, true, 0, {}, false},
      {"elements not lent",
       [&] {
         jni.failCall(fakejni::Fn::GetByteArrayElements);
         return session;
       },
       false, 0, {"GetByteArrayElements"}, false},
  };
  for (const Operation* operation : bothOperations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(operation->name) + ": " + c.name);
      freshToken();
      const CK_SESSION_HANDLE target = c.arrange();
      std::string printed;
      jbyteArray data = c.nullData ? nullptr : jni.byteArray({1, 2, 3});
      EXPECT_EQ(run(*operation, target, data, c.index, &printed), nullptr);
      EXPECT_EQ(printed, "");
      EXPECT_EQ(fake::callCount(operation->init), 0u);
      EXPECT_EQ(fake::log().empty(), !c.moduleCalled);
      EXPECT_EQ(jni.callNames(), c.jniCalls);
      jni.clearException();
    }
  }
}

// A module claiming more output than the 1000 bytes it was given room for is
// not believed: nothing past the area is read.
TEST_F(KeyOperations, OutputLongerThanTheAreaGivesNull) {
  const CK_ULONG claims[] = {keyOperationCapacity + 1, CK_ULONG{0x7FFFFFFF}, CK_ULONG{0xFFFFFFFF}};
  for (const Operation* operation : bothOperations) {
    for (const CK_ULONG claim : claims) {
      SCOPED_TRACE(std::string(operation->name) + " claiming " + std::to_string(claim));
      freshToken();
      fake::reportOutputLength(operation->run, claim);
      std::string printed;
      EXPECT_EQ(run(*operation, session, jni.byteArray({1, 2, 3}), 0, &printed), nullptr);
      EXPECT_EQ(printed, "");
      EXPECT_EQ(fake::callCount(operation->run), 1u);
      EXPECT_EQ(jni.callNames(), borrowOnly);
    }
  }
}

// Nothing ends an operation the module keeps open after a too-small answer:
// that session stays unusable for both operations until it is closed.
TEST_F(KeyOperations, OperationLeftActiveBlocksTheSession) {
  fake::setOutputLength(fake::Call::Decrypt, keyOperationCapacity + 200);
  std::string printed;
  EXPECT_EQ(run(decryption, session, jni.byteArray({1}), 0, &printed), nullptr);
  EXPECT_EQ(printed, "Decrypt failed Error code=150=336\n");
  ASSERT_EQ(fake::activeOperation(session), fake::Operation::decrypt);

  fake::setOutputLength(fake::Call::Decrypt, 16);
  for (const Operation* operation : bothOperations) {
    SCOPED_TRACE(operation->name);
    EXPECT_EQ(run(*operation, session, jni.byteArray({1}), 0, &printed), nullptr);
    // This module refuses even the key search while an operation is active.
    const auto inits = fake::callsTo(fake::Call::FindObjectsInit);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].rv, CKR_OPERATION_ACTIVE);
    EXPECT_EQ(fake::callCount(operation->init), 0u);
    EXPECT_EQ(printed, "");
  }
  EXPECT_EQ(fake::activeOperation(session), fake::Operation::decrypt);
}

// The plain functions hand the caller's capacity to the module and give back
// the module's result and length, which the exports turn into null.
TEST_F(KeyOperations, PlainFunctionsPassTheCallersCapacityAndTheModulesResult) {
  using Plain = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR, CK_ULONG);
  struct Case {
    const Operation& operation;
    Plain plain;
    CK_ULONG capacity;
    CK_ULONG keyIndex;
    CK_RV rv;
    CK_ULONG lengthAfter;
    std::string printed;
  };
  const Case cases[] = {
      {signing, &signWithKey, 64, 0, CKR_BUFFER_TOO_SMALL, 256, "Sign failed Error code=150=336\n"},
      {signing, &signWithKey, 256, 0, CKR_OK, 256, ""},
      {decryption, &decryptWithKey, 2, 0, CKR_BUFFER_TOO_SMALL, 3, "Decrypt failed Error code=150=336\n"},
      {decryption, &decryptWithKey, 3, 0, CKR_OK, 3, ""},
      {signing, &signWithKey, 256, 0xFFFFFFFFUL, noSuchKey, 256, ""},
      {decryption, &decryptWithKey, 256, 1, noSuchKey, 256, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation.name) + " into " + std::to_string(c.capacity) + " bytes, key " +
                 std::to_string(c.keyIndex));
    // A fresh session each time: a too-small answer leaves the operation active.
    const CK_SESSION_HANDLE fresh = openSession(true);
    CK_BYTE data[] = {1, 2, 3};
    CK_BYTE output[keyOperationCapacity];
    CK_ULONG length = c.capacity;
    CK_RV rv = CKR_OK;
    const std::string printed =
        printedBy([&] { rv = c.plain(fresh, data, sizeof data, output, &length, c.keyIndex); });
    EXPECT_EQ(rv, c.rv);
    EXPECT_EQ(length, c.lengthAfter);
    EXPECT_EQ(printed, c.printed);
    const auto runs = fake::callsTo(c.operation.run);
    if (c.rv == noSuchKey) {
      EXPECT_TRUE(runs.empty());
    } else {
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].outputCapacity, c.capacity);
    }
  }
}

}  // namespace
