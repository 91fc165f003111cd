// A PKCS #11 module for fuzzing whose every answer may come from the fuzz
// input: result codes, counts, lengths, handles, slot IDs, attribute bytes,
// texts, the function list and its holes. Where the input says nothing it
// answers like a plain module from a small token model.
//
// It never writes past what the caller said it has room for (an output
// buffer's capacity, a count of handles), but it reports lengths and counts
// freely, so a library that believes a report it should not believe reads past
// its own buffers, where AddressSanitizer sees it. Every call is logged with
// what the module read and wrote, and the sessions it opened are tracked, so
// the fuzzer can check the library's answers against what the module did.
//
// It lives in the fuzzer executable; OmbrelPKCS11.dll (module_shim.cpp) only
// forwards C_GetFunctionList to it.
#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace hostile {

using Bytes = std::vector<unsigned char>;
using fuzzinput::Fn;

struct SlotModel {
  CK_SLOT_ID id = 0;
  bool tokenPresent = true;
};

struct ObjectModel {
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  CK_KEY_TYPE keyType = CKK_RSA;
  Bytes id;
  Bytes value;
};

// The token the module shows when it behaves: its slots, one set of objects
// seen through every slot, and the user PIN.
struct Model {
  std::vector<SlotModel> slots;
  std::vector<ObjectModel> objects;
  Bytes pin;
};

// Three slots (1 and 0x80000005 with a token, 2 without); RSA key pairs with
// IDs 01 and 02, a certificate of ID 01; PIN "1234".
Model defaultModel();
// The model section of an input (format in hostile_module.cpp).
Model readModel(fuzzinput::Stream& in);

// Handle of the model's object at `index`.
constexpr CK_OBJECT_HANDLE firstObjectHandle = 0x1000;

struct AttributeRecord {
  CK_ATTRIBUTE_TYPE type = 0;
  bool valueNull = true;
  CK_ULONG capacity = 0;   // ulValueLen as passed in
  Bytes bytes;             // FindObjectsInit: the value passed; GetAttributeValue: the bytes written
  CK_ULONG reported = 0;   // GetAttributeValue: ulValueLen on return
};

// One call into the module, with the arguments and outputs that matter.
struct Event {
  Fn fn = Fn::GetFunctionList;
  CK_RV rv = CKR_OK;
  bool wrote = false;            // the call wrote its outputs
  CK_SLOT_ID slot = 0;           // slot calls
  CK_SESSION_HANDLE session = 0; // session calls; OpenSession: the handle written
  CK_OBJECT_HANDLE object = 0;   // SignInit, DecryptInit: the key; GetAttributeValue: the object;
                                 // GetFunctionList: the list written, 1 or 2 (0: null or none)
  bool listNull = true;          // GetSlotList: pSlotList; GetFunctionList: the list written
  CK_ULONG capacity = 0;         // GetSlotList: *pulCount in; FindObjects: ulMaxObjectCount; Sign, Decrypt: *pulLen in
  CK_ULONG claimed = 0;          // the count or length reported
  Bytes input;                   // Login: the PIN; Sign, Decrypt: the data
  Bytes output;                  // Sign, Decrypt: the bytes written
  std::vector<CK_ULONG> values;  // GetSlotList: slot IDs written; FindObjects: handles written;
                                 // GetFunctionList: holeMask of both lists after the call
  std::vector<AttributeRecord> attributes;  // FindObjectsInit, GetAttributeValue
  CK_FLAGS flags = 0;            // GetSlotInfo: flags written
  // GetSlotInfo: [0] the description; GetTokenInfo: [1] manufacturer, [2]
  // serial number, [3] label; each as the modified UTF-8 bytes a Java string
  // of it must be made from (the whole field, up to a zero byte in it).
  std::array<std::string, 4> texts;
};

// A session the module handed out with CKR_OK.
struct SessionRecord {
  CK_SESSION_HANDLE handle = 0;
  CK_SLOT_ID slot = 0;
  int openedInOp = -1;
  bool closeRequested = false;  // C_CloseSession on it, or C_CloseAllSessions on its slot
  int closedInOp = -1;
};

// Starts a fuzz input: the model, the answer streams, no sessions, not
// initialised, both function lists whole.
void reset(Model model, fuzzinput::Sections& sections);

// Starts the log of one Java call.
void beginOp(int op);
const std::vector<Event>& events();
const std::vector<SessionRecord>& sessions();
const Model& model();

// Misuse the module saw in its arguments (a wrong capacity, a null pointer, a
// call through a list the library no longer holds, ...); empty when none.
const std::vector<std::string>& problems();

// The list the library should hold now: the last one handed out with CKR_OK,
// null if none.
CK_FUNCTION_LIST_PTR expectedList();

// Which of the module's two lists `list` is: 0, 1, or -1 for neither.
int listIndex(CK_FUNCTION_LIST_PTR list);

// The entries missing from list 0 or 1: bit n for Fn n + 1.
std::uint32_t holeMask(int list);

// C_GetFunctionList of the module, reached through OmbrelPKCS11.dll.
extern "C" __attribute__((visibility("default"))) CK_RV kelvaneHostileGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// "C_Sign" and so on.
const char* fnName(Fn fn);

}  // namespace hostile
