// A scriptable PKCS #11 module for tests: slots, tokens, sessions, logins and
// objects held in memory, reached through the same CK_FUNCTION_LIST that the
// OmbrelPKCS11.dll beside this library hands out, and steered in-process by
// the control calls below.
//
// The fake is stricter than a real token: every call but C_GetFunctionList and
// C_Initialize answers CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize; one
// operation (search, sign or decrypt) at a time per session; unknown handles
// and slots are refused; private objects are seen only while the token's user
// is logged in. Entries it does not implement answer CKR_FUNCTION_NOT_SUPPORTED.
//
// Story of a test:
//   fake::reset();
//   fake::Slot slot = fake::addSlot(0x80000005);
//   slot.addRsaPrivateKey({0x01});
//   CK_OBJECT_HANDLE second = slot.addRsaPrivateKey({0x02});
//   ... the library signs with key index 1 ...
//   EXPECT_EQ(fake::callsTo(fake::Call::SignInit).at(0).object, second);
//
// State after reset(): module not initialised, no slots, default CK_INFO, empty
// log, nothing scripted. Nothing is thread-safe; tests call in from one thread.
#pragma once

#ifdef _WIN32
// Before the PKCS #11 header: windows.h defines CreateMutex as a macro.
#include <windows.h>
#endif
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(_WIN32)
#ifdef FAKE_TOKEN_BUILDING
#define FAKE_TOKEN_API __declspec(dllexport)
#else
#define FAKE_TOKEN_API __declspec(dllimport)
#endif
#else
#define FAKE_TOKEN_API __attribute__((visibility("default")))
#endif

namespace fake {

using Bytes = std::vector<unsigned char>;

// The Cryptoki calls the fake implements; the names used for scripting and in
// the log. Unsupported marks, in the log only, any other entry of the list.
enum class Call {
  GetFunctionList,
  Initialize,
  Finalize,
  GetInfo,
  GetSlotList,
  GetSlotInfo,
  GetTokenInfo,
  OpenSession,
  CloseSession,
  CloseAllSessions,
  GetSessionInfo,
  Login,
  Logout,
  FindObjectsInit,
  FindObjects,
  FindObjectsFinal,
  GetAttributeValue,
  SignInit,
  Sign,
  DecryptInit,
  Decrypt,
  Unsupported,
};

// "C_SignInit" for Call::SignInit; "unsupported" for Call::Unsupported.
FAKE_TOKEN_API const char* callName(Call call);

// The operation a session has active.
enum class Operation { none, find, sign, decrypt };

// ---------------------------------------------------------------------------
// Whole module

// Back to the state described at the top. The function list keeps its address
// (a library that bound it stays bound) and gets back every entry.
FAKE_TOKEN_API void reset();

// The fake's function list: what C_GetFunctionList hands out.
FAKE_TOKEN_API CK_FUNCTION_LIST_PTR functionList();

// C_GetFunctionList as the module file exports it: logged, scriptable.
FAKE_TOKEN_API CK_RV getFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

// Whether C_Initialize succeeded and no C_Finalize followed.
FAKE_TOKEN_API bool isInitialized();

// The record C_GetInfo copies out; edit it freely. Default: Cryptoki 2.40,
// manufacturer "kelvane fake", description "fake PKCS #11 module", library
// version 1.0, flags 0, all texts blank-padded.
FAKE_TOKEN_API CK_INFO& moduleInfo();

// Writes `text` into a fixed-width Cryptoki text field, blank-padded, cut at
// the width. Text of exactly the width leaves the field without a blank or
// zero at its end; a std::string can carry an embedded zero byte.
FAKE_TOKEN_API void setText(unsigned char* field, std::size_t width, std::string_view text);
template <std::size_t N>
void setText(unsigned char (&field)[N], std::string_view text) {
  setText(field, N, text);
}

// ---------------------------------------------------------------------------
// Slots and tokens

class FAKE_TOKEN_API Slot {
 public:
  explicit Slot(CK_SLOT_ID id) : id_(id) {}
  CK_SLOT_ID id() const { return id_; }

  // Texts of the slot record (64-wide description, 32-wide manufacturer).
  Slot& setDescription(std::string_view text);
  Slot& setSlotManufacturer(std::string_view text);
  // Texts of the token record: label and manufacturer 32 wide, model and
  // serial number 16 wide.
  Slot& setLabel(std::string_view text);
  Slot& setManufacturer(std::string_view text);
  Slot& setModel(std::string_view text);
  Slot& setSerial(std::string_view text);
  // The user PIN that C_Login compares, byte for byte and in length. Default "1234".
  Slot& setPin(std::string_view pin);

  // The records C_GetSlotInfo and C_GetTokenInfo copy out; edit them freely.
  // CKF_TOKEN_PRESENT in the slot flags always follows hasToken(), and the
  // session counts of the token record follow the open sessions.
  CK_SLOT_INFO& slotInfo();
  CK_TOKEN_INFO& tokenInfo();

  // Taking the token out closes every session on the slot (and so ends the
  // login); its objects come back with it. Without a token, C_GetTokenInfo
  // and C_OpenSession answer CKR_TOKEN_NOT_PRESENT.
  Slot& removeToken();
  Slot& insertToken();
  bool hasToken() const;

  // Objects of the token, found in the order they were added; each call
  // returns the new object's handle. The RSA keys carry CKA_CLASS, CKA_KEY_TYPE
  // = CKK_RSA, CKA_TOKEN, CKA_PRIVATE (true for the private key), CKA_ID and
  // CKA_LABEL; the public key also CKA_MODULUS_BITS. modulusBytes is the
  // signature length and bounds the input of C_Sign (at most modulusBytes - 11).
  CK_OBJECT_HANDLE addRsaPrivateKey(const Bytes& id, CK_ULONG modulusBytes = 256, std::string_view label = {});
  CK_OBJECT_HANDLE addRsaPublicKey(const Bytes& id, CK_ULONG modulusBytes = 256, std::string_view label = {});
  // An X.509 certificate: CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_TOKEN,
  // CKA_PRIVATE false, CKA_ID, CKA_VALUE = der, CKA_LABEL.
  CK_OBJECT_HANDLE addCertificate(const Bytes& id, const Bytes& der, std::string_view label = {});
  // Any object: exactly these attributes, in this order. It is private when it
  // has CKA_PRIVATE with a non-zero first byte. Build values with ulongValue,
  // boolValue and textValue below.
  CK_OBJECT_HANDLE addObject(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& attributes,
                             CK_ULONG modulusBytes = 256);

  // Live state.
  std::size_t sessionCount() const;
  std::vector<CK_SESSION_HANDLE> sessions() const;  // in opening order
  bool loggedIn() const;

 private:
  CK_SLOT_ID id_;
};

// Adds a slot (listed after those already there) with a token unless told
// otherwise. Any CK_SLOT_ID works, also 0x80000005 or, where CK_ULONG is 64-bit,
// values above 32 bits. Defaults: description "fake slot <id in hex>", slot
// manufacturer "kelvane fake", CKF_REMOVABLE_DEVICE | CKF_HW_SLOT; token label
// "fake token", manufacturer "kelvane fake", model "fake", serial "<id in hex>",
// flags CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED,
// PIN "1234". Throws std::invalid_argument for an ID already in use.
FAKE_TOKEN_API Slot addSlot(CK_SLOT_ID id, bool tokenPresent = true);

// A slot added before; throws std::out_of_range for any other ID.
FAKE_TOKEN_API Slot slot(CK_SLOT_ID id);

// Attribute values in the fake's byte form.
FAKE_TOKEN_API Bytes ulongValue(CK_ULONG value);  // sizeof(CK_ULONG) bytes, host order
FAKE_TOKEN_API Bytes boolValue(bool value);        // one CK_BBOOL byte
FAKE_TOKEN_API Bytes textValue(std::string_view text);

// ---------------------------------------------------------------------------
// Objects (by handle, whatever their token)

// Replaces or adds one attribute; removes one (C_GetAttributeValue then
// answers CKR_ATTRIBUTE_TYPE_INVALID for it).
FAKE_TOKEN_API void setAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, const Bytes& value);
FAKE_TOKEN_API void removeAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

// Which C_GetAttributeValue answers a scripted length applies to: the length
// query (pValue NULL), the value read (pValue set), or both.
enum class AttributeRead { lengths, values, both };

// C_GetAttributeValue reports `length` for this attribute instead of its true
// length. On a length query only the number changes. On a value read the call
// answers CKR_OK, writes min(true length, buffer length) bytes and reports
// `length`, however small the buffer: this models a module that lies.
FAKE_TOKEN_API void reportAttributeLength(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG length,
                                          AttributeRead when = AttributeRead::both);

// What C_Decrypt with this key produces, whatever the input.
FAKE_TOKEN_API void setPlaintext(CK_OBJECT_HANDLE key, const Bytes& plaintext);

// What C_Sign with this key writes for exactly this input, instead of transform(): a test
// that needs a signature the JDK verifies installs one made with a real key.
FAKE_TOKEN_API void setSignature(CK_OBJECT_HANDLE key, const Bytes& input, const Bytes& signature);

// The deterministic "RSA" of the fake. Byte i of the output is byte i of the
// input (cycled; 0 for an empty input) XOR a mask of the key handle and i, so
// the transform is its own inverse for equal lengths.
FAKE_TOKEN_API Bytes transform(CK_OBJECT_HANDLE key, const Bytes& input, std::size_t length);
// What C_Sign writes for this input with this key now: the signature set for it
// by setSignature, else transform() to the key's modulusBytes, or to the length
// set by setOutputLength(Call::Sign).
FAKE_TOKEN_API Bytes expectedSignature(CK_OBJECT_HANDLE key, const Bytes& input);
// What C_Decrypt writes now: the key's scripted plaintext, else transform() to
// the input's length, or to the length set by setOutputLength(Call::Decrypt).
FAKE_TOKEN_API Bytes expectedPlaintext(CK_OBJECT_HANDLE key, const Bytes& ciphertext);
// An input that C_Decrypt with this key turns into `plaintext` (no scripted
// plaintext or output length set).
FAKE_TOKEN_API Bytes ciphertextFor(CK_OBJECT_HANDLE key, const Bytes& plaintext);

// ---------------------------------------------------------------------------
// Scripting

// Makes C_Sign or C_Decrypt (Call::Sign or Call::Decrypt; anything else throws
// std::invalid_argument) produce `length` bytes for every key, e.g. a 200-byte
// plaintext. The two-call protocol stays honest about it.
FAKE_TOKEN_API void setOutputLength(Call operation, CK_ULONG length);

// Makes C_Sign or C_Decrypt claim `length` bytes: every call that passes the
// checks answers CKR_OK with *pulLen = length; with an output buffer it
// writes min(produced, capacity announced) bytes, never past the buffer, and
// ends the operation. Models a module that reports more than it was given.
FAKE_TOKEN_API void reportOutputLength(Call operation, CK_ULONG length);

// How many calls a scripted failure hits: once, n times, or always.
struct Repeat {
  unsigned count;  // 0: every call
};
constexpr Repeat once{1};
constexpr Repeat always{0};
constexpr Repeat times(unsigned n) { return Repeat{n}; }

// Makes `call` answer `rv` instead of doing its work: after `skip` further
// calls of it have passed, the next `repeat` calls fail. The failing call is
// logged with rv and changes nothing, except that an injected result other
// than CKR_BUFFER_TOO_SMALL from C_Sign or C_Decrypt ends the active operation,
// as any failure there does in a real module. Several scripts for one call
// apply in the order they were given; a script whose turn an earlier one took
// fails the next call instead. Works for C_GetFunctionList and C_Initialize too.
FAKE_TOKEN_API void failCall(Call call, CK_RV rv, Repeat repeat = once, unsigned skip = 0);

// Runs `action` right before the fake handles the nth call of `call` from now
// (1: the next one), e.g. to add a slot between the two C_GetSlotList calls or
// to take a token out before C_GetTokenInfo. The action may use any control call.
FAKE_TOKEN_API void beforeCall(Call call, unsigned nth, std::function<void()> action);

// The handles C_OpenSession hands out next, in this order (e.g. 0x80000001),
// before the counter (from 1) takes over again.
FAKE_TOKEN_API void setNextSessionHandles(const std::vector<CK_SESSION_HANDLE>& handles);
// On: the counter's session handles come out as heap addresses do on 64-bit
// Linux (0x7f2220000040, 0x7f2220000080, ...), wider than 32 bits, as OpenSC
// hands them out. Off (after reset()): 1, 2, 3, ... Where CK_ULONG is 32 bits
// it changes nothing. Scripted handles above still come first.
FAKE_TOKEN_API void handOutWideSessionHandles(bool on);
// The next object handle the add calls give out (counter, from 0x1001 after reset).
FAKE_TOKEN_API void setNextObjectHandle(CK_OBJECT_HANDLE handle);

// Clears the list entry of `call` (a hole in the module's list).
FAKE_TOKEN_API void removeEntry(Call call);

// Makes C_GetFunctionList answer CKR_OK and hand out a null list.
FAKE_TOKEN_API void handOutNullList();

// On: a C_Initialize while the module is initialised answers CKR_OK and starts
// it afresh, ending every session and login (as the p11-kit proxy and RPC
// client do). Off (after reset()): it answers CKR_CRYPTOKI_ALREADY_INITIALIZED
// and changes nothing, as the standard asks.
FAKE_TOKEN_API void acceptRepeatedInitialize(bool on);

// ---------------------------------------------------------------------------
// Live state

FAKE_TOKEN_API bool sessionOpen(CK_SESSION_HANDLE session);
FAKE_TOKEN_API Operation activeOperation(CK_SESSION_HANDLE session);  // none for an unknown session
FAKE_TOKEN_API std::size_t openSessionCount();                         // over all slots

// ---------------------------------------------------------------------------
// Call log: every call into the function list, in order, with its result and
// the arguments that matter. A field not used by a call stays 0 / false / empty.

struct LoggedAttribute {
  CK_ATTRIBUTE_TYPE type = 0;
  bool valueNull = true;       // pValue was NULL
  CK_ULONG length = 0;         // ulValueLen as passed in
  Bytes value;                 // FindObjectsInit: the bytes passed; GetAttributeValue: the bytes written
  CK_ULONG answeredLength = 0; // GetAttributeValue: ulValueLen on return
};

struct CallRecord {
  Call call = Call::Unsupported;
  std::string name;  // "C_Sign"; the entry's own name for unsupported ones
  CK_RV rv = CKR_OK;
  bool injected = false;  // rv came from failCall

  CK_SLOT_ID slot = 0;                // GetSlotInfo, GetTokenInfo, OpenSession, CloseAllSessions
  CK_SESSION_HANDLE session = 0;      // session calls; OpenSession: the handle handed out
  CK_FLAGS flags = 0;                 // OpenSession
  bool applicationNull = true;        // OpenSession: pApplication
  bool notifyNull = true;             // OpenSession: Notify
  bool argumentNull = true;           // Initialize: pInitArgs; Finalize: pReserved; the output pointer of
                                      // GetInfo/GetSlotInfo/GetTokenInfo/GetSessionInfo
  bool tokenPresent = false;          // GetSlotList
  bool listNull = true;               // GetSlotList: pSlotList; FindObjects: phObject
  CK_USER_TYPE userType = 0;          // Login
  Bytes pin;                          // Login: the bytes passed
  CK_ULONG pinLength = 0;             // Login: ulPinLen
  bool pinNull = true;                // Login
  std::vector<LoggedAttribute> attributes;  // FindObjectsInit, GetAttributeValue
  CK_ULONG count = 0;                 // FindObjectsInit, GetAttributeValue: ulCount; FindObjects: ulMaxObjectCount;
                                      // GetSlotList: *pulCount in
  CK_MECHANISM_TYPE mechanism = 0;    // SignInit, DecryptInit
  bool mechanismNull = true;
  const void* mechanismParameter = nullptr;
  CK_ULONG mechanismParameterLength = 0;
  CK_OBJECT_HANDLE object = 0;        // SignInit, DecryptInit: the key; GetAttributeValue: the object
  Bytes input;                        // Sign, Decrypt: the bytes passed
  CK_ULONG inputLength = 0;
  bool inputNull = true;
  bool outputNull = true;             // Sign, Decrypt: the output pointer
  CK_ULONG outputCapacity = 0;        // Sign, Decrypt: *pulLen as passed in
  CK_ULONG outputLength = 0;          // Sign, Decrypt: *pulLen on return; GetSlotList: *pulCount on return;
                                      // FindObjects: *pulObjectCount on return
  std::vector<CK_ULONG> handles;      // FindObjects: handles written; GetSlotList: slot IDs written
};

FAKE_TOKEN_API const std::vector<CallRecord>& log();
FAKE_TOKEN_API void clearLog();
// Whether calls are added to the log (on after reset()). Off, nothing is
// logged or copied for the log: benchmarks turn it off so that the log does
// not cost more than the calls it records.
FAKE_TOKEN_API void setLogging(bool on);
FAKE_TOKEN_API std::vector<CallRecord> callsTo(Call call);
FAKE_TOKEN_API std::size_t callCount(Call call);
// The names of the calls in order, e.g. {"C_FindObjectsInit", "C_FindObjects", ...}.
FAKE_TOKEN_API std::vector<std::string> callNames();

}  // namespace fake
