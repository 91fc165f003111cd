// A module file of the fake for tests whose module calls come from other
// processes (the tool's token and probe JVMs), which no test can script from
// inside. Each process that loads it gets the same token, set up at its first
// C_GetFunctionList from the environment:
//   slot 1, label "preset token", PIN "1234", one RSA private key;
//   KELVANE_FAKE_TOKEN_FLAGS  hex flags added to the token's CK_TOKEN_INFO flags;
//   KELVANE_FAKE_LOGIN_ANSWER hex result that every C_Login answers;
//   KELVANE_FAKE_GONE_MARK    a file: C_Login creates it, takes the token out and
//                             answers CKR_DEVICE_REMOVED; a process that starts
//                             while it exists finds the slot empty.
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>

#include "fake_token.h"

namespace {

CK_ULONG hexSetting(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr ? 0 : static_cast<CK_ULONG>(std::strtoul(text, nullptr, 16));
}

bool fileExists(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

void setUpToken() {
  constexpr CK_SLOT_ID slotId = 1;
  const char* goneMark = std::getenv("KELVANE_FAKE_GONE_MARK");
  fake::Slot slot = fake::addSlot(slotId, goneMark == nullptr || !fileExists(goneMark));
  slot.setLabel("preset token");
  slot.addRsaPrivateKey({0x01});
  slot.tokenInfo().flags |= hexSetting("KELVANE_FAKE_TOKEN_FLAGS");
  const CK_RV loginAnswer = hexSetting("KELVANE_FAKE_LOGIN_ANSWER");
  if (goneMark != nullptr) {
    fake::beforeCall(fake::Call::Login, 1, [goneMark, slotId] {
      if (std::FILE* mark = std::fopen(goneMark, "wb")) std::fclose(mark);
      fake::slot(slotId).removeToken();
    });
    fake::failCall(fake::Call::Login, CKR_DEVICE_REMOVED, fake::always);
  } else if (loginAnswer != CKR_OK) {
    fake::failCall(fake::Call::Login, loginAnswer, fake::always);
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  static bool setUp = false;
  if (!setUp) {
    setUp = true;
    setUpToken();
  }
  return fake::getFunctionList(list);
}
