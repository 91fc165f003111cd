// Shared pieces of the unit tests: a capture of what the library prints,
// fixtures with the fake module bound through `initialize`, and the check that
// an unbound library answers every export with its failure value.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include "cryptoki/cryptoki_binding.h"
#include "fake_jni.h"
#include "fake_token.h"
#include "qorvex_Token.h"

namespace rig {

using Bytes = std::vector<unsigned char>;

// Sends the C runtime's standard output (descriptor 1, which printf ends up
// in) into a file while the object lives. Until stop(), text() reads the file
// without flushing stdout, so it shows only what the library flushed itself:
// when stdout is a pipe or file (as under ctest) printf output that was not
// flushed is still in the stream's buffer and missing from text(). After
// stop(), text() is everything printed, flushed or not.
class StdoutCapture {
 public:
  StdoutCapture() {
    static int serial = 0;
    path_ = testing::TempDir() + "kelvane_stdout_" + std::to_string(processId()) + "_" + std::to_string(++serial);
    std::fflush(stdout);
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) {
      ADD_FAILURE() << "cannot create " << path_;
      return;
    }
#ifdef _WIN32
    saved_ = _dup(_fileno(stdout));
    _dup2(_fileno(file_), _fileno(stdout));
    // Bytes as the library wrote them, without the CRT's line-end translation.
    savedMode_ = _setmode(_fileno(stdout), _O_BINARY);
#else
    saved_ = dup(fileno(stdout));
    dup2(fileno(file_), fileno(stdout));
#endif
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture() { stop(); }

  std::string text() const { return file_ != nullptr ? readFile() : final_; }

  // Puts stdout back; anything still buffered goes into the file first.
  void stop() {
    if (file_ == nullptr) return;
    std::fflush(stdout);
#ifdef _WIN32
    _setmode(_fileno(stdout), savedMode_);
    _dup2(saved_, _fileno(stdout));
    _close(saved_);
#else
    dup2(saved_, fileno(stdout));
    close(saved_);
#endif
    std::fclose(file_);
    file_ = nullptr;
    final_ = readFile();
    std::remove(path_.c_str());
  }

 private:
  // Everything that reached descriptor 1 so far.
  std::string readFile() const {
    std::string bytes;
    std::FILE* in = std::fopen(path_.c_str(), "rb");
    if (in == nullptr) {
      ADD_FAILURE() << "cannot read " << path_;
      return bytes;
    }
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
    std::fclose(in);
    return bytes;
  }

  static long processId() {
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
  }

  std::string path_;
  std::string final_;
  std::FILE* file_ = nullptr;
  int saved_ = -1;
#ifdef _WIN32
  int savedMode_ = 0;
#endif
};

// What the library printed on standard output while `action` ran.
inline std::string printedBy(const std::function<void()>& action) {
  StdoutCapture out;
  action();
  out.stop();
  return out.text();
}

// A Java int carrying an unsigned 32-bit slot ID or handle.
inline jint javaInt(CK_ULONG value) { return static_cast<jint>(static_cast<std::uint32_t>(value)); }

// The fake module reset and bound through `initialize`, its log cleared; a
// fresh fake JNIEnv whose borrows and misuse are checked after every test.
class BoundModule : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    StdoutCapture report;
    ASSERT_EQ(Java_qorvex_Token_initialize(jni.env(), nullptr, 0), 0) << "the fake module did not bind";
    fake::clearLog();
  }

  void TearDown() override {
    EXPECT_EQ(jni.outstandingBorrows(), 0) << jni.report();
    EXPECT_EQ(jni.nonZeroReleases(), 0) << jni.report();
    EXPECT_TRUE(jni.violations().empty()) << jni.report();
  }

  fakejni::FakeJni jni;
};

// A bound module with one slot holding a token, and sessions opened behind
// the library's back.
class BoundSlot : public BoundModule {
 protected:
  static constexpr CK_SLOT_ID slotId = 3;

  void SetUp() override {
    BoundModule::SetUp();
    slot_ = fake::addSlot(slotId);
  }

  // A fresh fake with the one slot, started again; the library stays bound to
  // the same function list.
  void resetModule() {
    fake::reset();
    slot_ = fake::addSlot(slotId);
    ASSERT_EQ(fake::functionList()->C_Initialize(nullptr), CKR_OK);
    fake::clearLog();
  }

  fake::Slot& slot() { return slot_; }

  // A session opened straight through the fake, logged in when asked, with
  // the log cleared afterwards so that it shows the library's calls only.
  CK_SESSION_HANDLE openSession(bool login, CK_SLOT_ID onSlot = slotId) {
    CK_FUNCTION_LIST_PTR list = fake::functionList();
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    EXPECT_EQ(list->C_OpenSession(onSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    // The login is the token's: a second session on a logged-in token shares it.
    if (login && !fake::slot(onSlot).loggedIn()) {
      CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
      EXPECT_EQ(list->C_Login(session, CKU_USER, pin, sizeof pin), CKR_OK);
    }
    fake::clearLog();
    return session;
  }

 private:
  fake::Slot slot_{0};
};

// Calls every export but `initialize` on a library that has no function list
// and checks each gives its failure value, touching neither the module (the
// fake's log stays empty), nor the Java objects, nor stdout.
inline void expectEveryExportRefused() {
  ASSERT_FALSE(moduleBound());
  fakejni::FakeJni jni;
  jbyteArray pin = jni.byteArrayFromText("1234");
  jbyteArray data = jni.byteArray({1, 2, 3});
  jobject token = jni.newTokenObject();
  fake::clearLog();

  StdoutCapture out;
  jintArray slots = Java_qorvex_Token_getTokens(jni.env(), nullptr);
  ASSERT_NE(slots, nullptr);
  EXPECT_TRUE(jni.ints(slots).empty());
  EXPECT_EQ(Java_qorvex_Token_isTokenPresent(jni.env(), nullptr, 0, 1), -1);
  EXPECT_EQ(Java_qorvex_Token_getTokenInfo(jni.env(), token, 0, 1), -1);
  EXPECT_EQ(Java_qorvex_Token_login(jni.env(), nullptr, 0, 1, pin), -1);
  EXPECT_EQ(Java_qorvex_Token_logout(jni.env(), nullptr, 0, 1), -1);
  EXPECT_EQ(Java_qorvex_Token_sign(jni.env(), nullptr, 0, 1, data, 0), nullptr);
  EXPECT_EQ(Java_qorvex_Token_decrypt(jni.env(), nullptr, 0, 1, data, 0), nullptr);
  EXPECT_EQ(Java_qorvex_Token_getCert(jni.env(), nullptr, 0, 1, 0), nullptr);
  EXPECT_EQ(out.text(), "");

  // Only the empty slot array is made; no array is borrowed, no field set.
  EXPECT_EQ(jni.callNames(), (std::vector<std::string>{"NewIntArray", "SetIntArrayRegion"})) << jni.report();
  EXPECT_EQ(jni.borrowCount(), 0);
  EXPECT_EQ(jni.fieldWrites(token, "readerName"), 0);
  EXPECT_TRUE(jni.violations().empty()) << jni.report();
  EXPECT_TRUE(fake::callNames().empty()) << ::testing::PrintToString(fake::callNames());
  EXPECT_FALSE(moduleBound());
}

}  // namespace rig
