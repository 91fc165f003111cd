// A JNIEnv that answers at once, for timing the exports. It implements the JNI
// functions the library calls on storage fixed at construction, with no heap
// allocation and no bookkeeping, the way a VM's fast paths do; any other JNI
// function aborts. Whether the library uses JNI correctly is the test rig's
// business (tests/fake_jni): the benchmark runs each export once through that
// rig before it times anything here.
#pragma once

#include <jni.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace leanjni {

class LeanJni {
 public:
  LeanJni();
  ~LeanJni();
  LeanJni(const LeanJni&) = delete;
  LeanJni& operator=(const LeanJni&) = delete;

  JNIEnv* env() { return &env_; }

  // A byte[] argument, alive as long as this object.
  jbyteArray byteArray(const std::vector<unsigned char>& bytes);
  // An instance of a class with the four String fields of qorvex.Token.
  jobject tokenObject() { return token_; }

  // Results. Arrays and strings the library makes come from small rings of
  // slots that later calls reuse, so read a result before the next few calls.
  std::vector<unsigned char> bytes(jbyteArray array) const;
  std::vector<jint> ints(jintArray array) const;
  // The text last stored into a field of tokenObject(); empty when never set.
  std::string fieldText(const std::string& field) const;

  struct Object;

 private:
  JNINativeInterface_ table_;
  JNIEnv env_;
  std::vector<std::unique_ptr<Object>> arguments_;
  std::vector<std::unique_ptr<Object>> results_;
  std::vector<std::unique_ptr<Object>> strings_;
  std::size_t nextResult_ = 0;
  std::size_t nextString_ = 0;
  std::unique_ptr<Object> class_;
  jobject token_;
  std::unique_ptr<Object> tokenStorage_;

  friend struct Entries;
};

}  // namespace leanjni
