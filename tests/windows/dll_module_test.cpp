// The shipped kelvane.dll driving the fake OmbrelPKCS11.dll, both built for
// Windows: the module found by its bare name on the DLL search path, and the
// byte-packed records, 32-bit CK_ULONGs and attribute templates passed between
// two separately built DLLs. The unit tests prove the behaviour on the
// library's objects; this proves the binaries agree.
#include <windows.h>

#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <vector>

#include "fake_jni.h"
#include "fake_token.h"
#include "qorvex_Token.h"

namespace {

HMODULE kelvane() {
  static const HMODULE library = LoadLibraryA("kelvane.dll");
  return library;
}

template <typename Function>
Function entry(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kelvane(), name)));
}

#define KELVANE_EXPORT(method) entry<decltype(&Java_qorvex_Token_##method)>("Java_qorvex_Token_" #method)

// The slot ID has bit 31 set: it travels as a negative jint.
constexpr CK_SLOT_ID slotId = 0x80000005;
const jint javaSlot = static_cast<jint>(slotId);

class KelvaneWithModule : public testing::Test {
 protected:
  // kelvane.dll binds the module once per process, as a VM would.
  static void SetUpTestSuite() {
    fake::reset();
    fake::setText(fake::moduleInfo().libraryDescription, "packed description");
    fake::setText(fake::moduleInfo().manufacturerID, "packed maker");
    fake::moduleInfo().flags = 0x1234;
    fake::moduleInfo().libraryVersion = {3, 7};
    fake::addSlot(slotId)
        .setDescription("reader across DLLs")
        .setManufacturer("token maker")
        .setSerial("SER-0042")
        .setLabel("windows label");
    initializeOutput = new std::string;
    testing::internal::CaptureStdout();
    initializeResult = KELVANE_EXPORT(initialize)(nullptr, nullptr, 0);
    *initializeOutput = testing::internal::GetCapturedStdout();
  }
  static void TearDownTestSuite() { delete initializeOutput; }

  void SetUp() override {
    ASSERT_NE(kelvane(), nullptr) << "LoadLibraryA(kelvane.dll) error " << GetLastError();
    ASSERT_EQ(initializeResult, 0) << "initialize failed; output: " << *initializeOutput;
  }

  static jlong initializeResult;
  static std::string* initializeOutput;
  fakejni::FakeJni jni;
};

jlong KelvaneWithModule::initializeResult = -1;
std::string* KelvaneWithModule::initializeOutput = nullptr;

// Every field of the report sits at its packed offset of CK_INFO.
TEST_F(KelvaneWithModule, InitializeReportsTheModuleInfoFieldByField) {
  const std::string blanks = std::string(32 - 18, ' ');
  const std::string expected = "cryptokiVersion\n"
                               "major:02 minor:28 \n"
                               "flags:00001234 \n"
                               "libraryDescription:packed description" + blanks + " \n"
                               "libraryVersion\n"
                               "major:03 minor:07 \n"
                               "manufacturerID:packed maker" + std::string(32 - 12, ' ') + " \n";
  // The C runtime writes text-mode line ends; they come back as \n here.
  EXPECT_EQ(*initializeOutput, expected);
}

TEST_F(KelvaneWithModule, ListsTheSlotAndReadsItsTokenRecords) {
  jintArray tokens = KELVANE_EXPORT(getTokens)(jni.env(), nullptr);
  EXPECT_EQ(jni.ints(tokens), std::vector<jint>{javaSlot});
  EXPECT_EQ(KELVANE_EXPORT(isTokenPresent)(jni.env(), nullptr, 0, javaSlot), 0);

  jobject token = jni.newTokenObject();
  ASSERT_EQ(KELVANE_EXPORT(getTokenInfo)(jni.env(), token, 0, javaSlot), 0) << jni.report();
  EXPECT_EQ(jni.fieldText(token, "readerName"), "reader across DLLs" + std::string(64 - 18, ' '));
  EXPECT_EQ(jni.fieldText(token, "manufacturer"), "token maker" + std::string(32 - 11, ' '));
  EXPECT_EQ(jni.fieldText(token, "serialNumber"), "SER-0042" + std::string(16 - 8, ' '));
  EXPECT_EQ(jni.fieldText(token, "label"), "windows label" + std::string(32 - 13, ' '));
  EXPECT_TRUE(jni.violations().empty()) << jni.report();
}

// Key templates (CK_ATTRIBUTE, 4-byte class values), CK_MECHANISM and the
// output length all cross the boundary; the fake checks each of them.
TEST_F(KelvaneWithModule, SignsWithTheKeyAtAnIndexInALoggedInSession) {
  fake::Slot slot = fake::slot(slotId);
  slot.addRsaPrivateKey({0x01}, 128);
  const CK_OBJECT_HANDLE second = slot.addRsaPrivateKey({0x02}, 256);

  jlong session = KELVANE_EXPORT(login)(jni.env(), nullptr, 0, javaSlot, jni.byteArrayFromText("1234"));
  ASSERT_GE(session, 0);
  EXPECT_TRUE(slot.loggedIn());
  const fake::Bytes data = {0x30, 0x31, 0x30, 0x0d};
  jbyteArray signature = KELVANE_EXPORT(sign)(jni.env(), nullptr, 0, static_cast<jint>(session),
                                              jni.byteArray(data), 1);
  ASSERT_NE(signature, nullptr);
  EXPECT_EQ(jni.bytes(signature), fake::expectedSignature(second, data));
  const auto signInit = fake::callsTo(fake::Call::SignInit);
  ASSERT_EQ(signInit.size(), 1u);
  EXPECT_EQ(signInit[0].mechanism, CKM_RSA_PKCS);
  EXPECT_EQ(fake::callsTo(fake::Call::Sign).at(0).outputCapacity, 1000u);

  EXPECT_EQ(KELVANE_EXPORT(logout)(jni.env(), nullptr, 0, static_cast<jint>(session)), 0);
  EXPECT_EQ(fake::openSessionCount(), 0u);
  EXPECT_EQ(jni.outstandingBorrows(), 0);
  EXPECT_TRUE(jni.violations().empty()) << jni.report();
}

TEST_F(KelvaneWithModule, FetchesTheCertificateOfAPublicKey) {
  fake::Slot slot = fake::slot(slotId);
  slot.addRsaPublicKey({0x0a, 0x0b});
  const fake::Bytes der = {0x30, 0x82, 0x01, 0x0a, 0x02, 0x01, 0x00};
  slot.addCertificate({0x0a, 0x0b}, der);

  jbyteArray certificate = KELVANE_EXPORT(getCert)(jni.env(), nullptr, 0, javaSlot, 0);
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(jni.bytes(certificate), der);
  EXPECT_EQ(fake::openSessionCount(), 0u);
}

}  // namespace
