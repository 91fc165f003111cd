// The control calls: building slots, tokens and objects, scripting answers,
// and reading the call log.
#include "fake_token.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "fake_state.h"

namespace fake {
namespace detail {

// Keeps one process-wide state object and the calls that shape and inspect it. Building calls add
// slots and objects to it, scripting calls queue failures, hooks and altered output lengths, and
// the last group reads sessions and the log back. Lookups by id or handle walk the stored vectors,
// so the pointers they return hold until those vectors change or reset() runs. The internal
// finders answer null for an unknown id, while the control calls built on slotOf() and objectOf()
// throw. A reset discards slots, scripts and log together, so scripting has to follow it.
State& state() {
  static State theState;
  return theState;
}

// Returns the first entry of this type. Null means the attribute is absent, which differs from a
// pointer to an empty value. The pointer leads into the attribute vector and must not be kept
// across a change to it.
const Bytes* ObjectState::attribute(CK_ATTRIBUTE_TYPE type) const {
  for (const auto& entry : attributes) {
    if (entry.first == type) return &entry.second;
  }
  return nullptr;
}

// An object with no CKA_PRIVATE, or an empty one, counts as public. Otherwise the first byte
// decides, and any nonzero value means private.
bool ObjectState::isPrivate() const {
  const Bytes* value = attribute(CKA_PRIVATE);
  return value != nullptr && !value->empty() && (*value)[0] != 0;
}

SlotState* findSlot(CK_SLOT_ID id) {
  for (auto& slot : state().slots) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

SessionState* findSession(CK_SESSION_HANDLE handle) {
  for (auto& session : state().sessions) {
    if (session.handle == handle) return &session;
  }
  return nullptr;
}

// Searches the objects of all slots, because a handle alone does not tell its slot. The owner is
// written only on a hit and keeps its old value otherwise. Should two objects share a handle, the
// first in slot order is returned.
ObjectState* findObject(CK_OBJECT_HANDLE handle, SlotState** owner) {
  for (auto& slot : state().slots) {
    for (auto& object : slot.objects) {
      if (object.handle == handle) {
        if (owner != nullptr) *owner = &slot;
        return &object;
      }
    }
  }
  return nullptr;
}

void closeSession(CK_SESSION_HANDLE handle) {
  auto& sessions = state().sessions;
  auto found = std::find_if(sessions.begin(), sessions.end(),
                            [handle](const SessionState& session) { return session.handle == handle; });
  if (found == sessions.end()) return;
  // The slot id is copied out first because erasing invalidates the iterator.
  const CK_SLOT_ID slotId = found->slot;
  sessions.erase(found);
  // Checked after the erase, so the closed session no longer counts. With two sessions on a slot,
  // closing one leaves the login alone and closing the second clears it.
  const bool lastOfSlot = std::none_of(sessions.begin(), sessions.end(),
                                       [slotId](const SessionState& session) { return session.slot == slotId; });
  SlotState* slot = findSlot(slotId);
  if (lastOfSlot && slot != nullptr) slot->loggedIn = false;
}

// Clears the login even if the slot had no session open. Sessions of other slots keep their
// relative order.
void closeSlotSessions(SlotState& slot) {
  auto& sessions = state().sessions;
  sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                [&slot](const SessionState& session) { return session.slot == slot.id; }),
                 sessions.end());
  slot.loggedIn = false;
}

// Works in two passes: due hooks are collected and run first, then the failure scripts are
// consulted. A failure that a hook adds through failCall() can therefore already answer this same
// call.
std::optional<CK_RV> scriptedAnswer(Call call) {
  State& s = state();
  // Hooks may add further scripts, so they are taken out before they run.
  std::vector<std::function<void()>> due;
  for (auto it = s.hooks.begin(); it != s.hooks.end();) {
    // The counter moves only when the call matches, since the left side is tested first. With nth
    // 2, the first match raises seen to 1 and the second reaches 2, which takes the hook out of
    // the list, so it runs once.
    if (it->call == call && ++it->seen == it->nth) {
      due.push_back(std::move(it->action));
      it = s.hooks.erase(it);
    } else {
      ++it;
    }
  }
  // Hooks due on the same call run in the order they were added. A hook added here starts counting
  // at the next call, because the counting loop is already over.
  for (auto& action : due) action();

  std::optional<CK_RV> answer;
  for (auto& failure : state().failures) {
    if (failure.call != call) continue;
    // With skip 1 and count 2, the first matching call passes, the second and third fail, and the
    // fourth passes again. A count of 0 keeps failing without end once the skipped calls are over.
    const bool turn = ++failure.seen > failure.skip &&
                      (failure.repeat.count == 0 || failure.hits < failure.repeat.count);
    // A script whose turn an earlier one took waits for the next call.
    if (turn && !answer) {
      // Hits rise just for the script that supplies the result, while seen rises for all matching
      // scripts. Two scripts with skip 0 and count 1 thus answer two successive calls, in the
      // order they were added.
      answer = failure.rv;
      ++failure.hits;
    }
  }
  return answer;
}

}  // namespace detail

using namespace detail;

namespace {

void fillDefaultInfo(CK_INFO& info) {
  info = CK_INFO{};
  info.cryptokiVersion.major = 2;
  info.cryptokiVersion.minor = 40;
  setText(info.manufacturerID, "kelvane fake");
  setText(info.libraryDescription, "fake PKCS #11 module");
  info.libraryVersion.major = 1;
  info.libraryVersion.minor = 0;
}

// Lowercase digits without a prefix, so 26 becomes "1a". The cast makes the argument fit %lx
// whatever type CK_ULONG is.
std::string hex(CK_ULONG value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(value));
  return text;
}

// Turns a missing slot into an exception, so a mistake in a test shows up at the control call
// itself. The reference points into the slot vector and may dangle after addSlot() or reset().
SlotState& slotOf(CK_SLOT_ID id) {
  SlotState* slot = findSlot(id);
  if (slot == nullptr) throw std::out_of_range("fake: no slot " + hex(id));
  return *slot;
}

ObjectState& objectOf(CK_OBJECT_HANDLE handle) {
  ObjectState* object = findObject(handle);
  if (object == nullptr) throw std::out_of_range("fake: no object " + hex(handle));
  return *object;
}

// Other calls have no output script, so naming one throws instead of being ignored.
OutputScript& outputScriptOf(Call operation) {
  if (operation == Call::Sign) return state().signOutput;
  if (operation == Call::Decrypt) return state().decryptOutput;
  throw std::invalid_argument("fake: output lengths are scripted for Call::Sign and Call::Decrypt only");
}

using AttributeList = std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>;

AttributeList rsaKeyAttributes(CK_OBJECT_CLASS objectClass, const Bytes& id, std::string_view label) {
  return {
      {CKA_CLASS, ulongValue(objectClass)},
      {CKA_KEY_TYPE, ulongValue(CKK_RSA)},
      {CKA_TOKEN, boolValue(true)},
      {CKA_PRIVATE, boolValue(objectClass == CKO_PRIVATE_KEY)},
      {CKA_ID, id},
      {CKA_LABEL, textValue(label)},
  };
}

}  // namespace

// The switch has no default, which lets compilers warn when a new enumerator lacks a case.
// Unsupported, and any value outside the enumeration, reach the final return.
const char* callName(Call call) {
  switch (call) {
    case Call::GetFunctionList: return "C_GetFunctionList";
    case Call::Initialize: return "C_Initialize";
    case Call::Finalize: return "C_Finalize";
    case Call::GetInfo: return "C_GetInfo";
    case Call::GetSlotList: return "C_GetSlotList";
    case Call::GetSlotInfo: return "C_GetSlotInfo";
    case Call::GetTokenInfo: return "C_GetTokenInfo";
    case Call::OpenSession: return "C_OpenSession";
    case Call::CloseSession: return "C_CloseSession";
    case Call::CloseAllSessions: return "C_CloseAllSessions";
    case Call::GetSessionInfo: return "C_GetSessionInfo";
    case Call::Login: return "C_Login";
    case Call::Logout: return "C_Logout";
    case Call::FindObjectsInit: return "C_FindObjectsInit";
    case Call::FindObjects: return "C_FindObjects";
    case Call::FindObjectsFinal: return "C_FindObjectsFinal";
    case Call::GetAttributeValue: return "C_GetAttributeValue";
    case Call::SignInit: return "C_SignInit";
    case Call::Sign: return "C_Sign";
    case Call::DecryptInit: return "C_DecryptInit";
    case Call::Decrypt: return "C_Decrypt";
    case Call::Unsupported: break;
  }
  return "unsupported";
}

void reset() {
  State& s = state();
  // Assigns over the existing object, so references to the state itself stay valid, while those to
  // its slots, sessions and objects do not. Counters, scripts and the logging switch go back to
  // their initial values.
  s = State{};
  fillDefaultInfo(s.info);
  // The function list lives outside State, so entries nulled by removeEntry() have to be put back
  // separately.
  restoreFunctionList(theFunctionList());
}

CK_FUNCTION_LIST_PTR functionList() { return &theFunctionList(); }

bool isInitialized() { return state().initialized; }

CK_INFO& moduleInfo() { return state().info; }

// Cryptoki text fields are padded with blanks and carry no terminating zero. Blanking the whole
// field first pads short text: "fake" in a 16-byte field is followed by 12 blanks. Longer text is
// cut at the width.
void setText(unsigned char* field, std::size_t width, std::string_view text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// --- slots -------------------------------------------------------------------

Slot addSlot(CK_SLOT_ID id, bool tokenPresent) {
  // Ids must be unique because findSlot() stops at the first match.
  if (findSlot(id) != nullptr) throw std::invalid_argument("fake: slot " + hex(id) + " exists");
  SlotState slot;
  slot.id = id;
  slot.tokenPresent = tokenPresent;
  setText(slot.slotInfo.slotDescription, "fake slot " + hex(id));
  setText(slot.slotInfo.manufacturerID, "kelvane fake");
  // CKF_TOKEN_PRESENT is not among these flags; presence is held in tokenPresent, which
  // removeToken() and insertToken() switch.
  slot.slotInfo.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  slot.slotInfo.hardwareVersion = {1, 0};
  slot.slotInfo.firmwareVersion = {1, 0};

  CK_TOKEN_INFO& token = slot.tokenInfo;
  setText(token.label, "fake token");
  setText(token.manufacturerID, "kelvane fake");
  setText(token.model, "fake");
  setText(token.serialNumber, hex(id));
  token.flags = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED;
  token.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  token.ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  token.ulMaxPinLen = 64;
  token.ulMinPinLen = 4;
  token.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  token.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  token.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  token.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  token.hardwareVersion = {1, 0};
  token.firmwareVersion = {1, 0};
  // An empty text fills the field with blanks in place of the zero bytes it was created with.
  setText(token.utcTime, "");

  slot.pin = {'1', '2', '3', '4'};
  state().slots.push_back(std::move(slot));
  return Slot(id);
}

Slot slot(CK_SLOT_ID id) {
  // Called for its exception alone, so that no Slot is returned for an unknown id.
  slotOf(id);
  return Slot(id);
}

// Like the setters below, looks the slot up by id on each call, so a Slot stays usable when the
// slot vector reallocates. Returning the Slot itself allows chaining.
Slot& Slot::setDescription(std::string_view text) {
  setText(slotOf(id_).slotInfo.slotDescription, text);
  return *this;
}

Slot& Slot::setSlotManufacturer(std::string_view text) {
  setText(slotOf(id_).slotInfo.manufacturerID, text);
  return *this;
}

Slot& Slot::setLabel(std::string_view text) {
  setText(slotOf(id_).tokenInfo.label, text);
  return *this;
}

Slot& Slot::setManufacturer(std::string_view text) {
  setText(slotOf(id_).tokenInfo.manufacturerID, text);
  return *this;
}

Slot& Slot::setModel(std::string_view text) {
  setText(slotOf(id_).tokenInfo.model, text);
  return *this;
}

Slot& Slot::setSerial(std::string_view text) {
  setText(slotOf(id_).tokenInfo.serialNumber, text);
  return *this;
}

// Stores the bytes as given, without comparing their number to the token's ulMinPinLen and
// ulMaxPinLen. An existing login is left as it is.
Slot& Slot::setPin(std::string_view pin) {
  slotOf(id_).pin.assign(pin.begin(), pin.end());
  return *this;
}

// Gives direct access for fields without a setter. Finish with the reference before adding another
// slot, since that can move the storage.
CK_SLOT_INFO& Slot::slotInfo() { return slotOf(id_).slotInfo; }

CK_TOKEN_INFO& Slot::tokenInfo() { return slotOf(id_).tokenInfo; }

// Ends the slot's sessions and login but keeps its objects and PIN, so insertToken() brings the
// same token back, logged out and without sessions.
Slot& Slot::removeToken() {
  SlotState& slot = slotOf(id_);
  closeSlotSessions(slot);
  slot.tokenPresent = false;
  return *this;
}

Slot& Slot::insertToken() {
  slotOf(id_).tokenPresent = true;
  return *this;
}

bool Slot::hasToken() const { return slotOf(id_).tokenPresent; }

CK_OBJECT_HANDLE Slot::addObject(const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& attributes,
                                 CK_ULONG modulusBytes) {
  SlotState& slot = slotOf(id_);
  ObjectState object;
  // One counter serves all slots, so handles do not repeat between them unless
  // setNextObjectHandle() moves it back.
  object.handle = state().objectCounter++;
  object.attributes = attributes;
  object.modulusBytes = modulusBytes;
  slot.objects.push_back(std::move(object));
  return slot.objects.back().handle;
}

CK_OBJECT_HANDLE Slot::addRsaPrivateKey(const Bytes& id, CK_ULONG modulusBytes, std::string_view label) {
  return addObject(rsaKeyAttributes(CKO_PRIVATE_KEY, id, label), modulusBytes);
}

CK_OBJECT_HANDLE Slot::addRsaPublicKey(const Bytes& id, CK_ULONG modulusBytes, std::string_view label) {
  AttributeList attributes = rsaKeyAttributes(CKO_PUBLIC_KEY, id, label);
  // Cryptoki states this size in bits, so 256 bytes become 2048.
  attributes.emplace_back(CKA_MODULUS_BITS, ulongValue(modulusBytes * 8));
  return addObject(attributes, modulusBytes);
}

CK_OBJECT_HANDLE Slot::addCertificate(const Bytes& id, const Bytes& der, std::string_view label) {
  return addObject({
      {CKA_CLASS, ulongValue(CKO_CERTIFICATE)},
      {CKA_CERTIFICATE_TYPE, ulongValue(CKC_X_509)},
      {CKA_TOKEN, boolValue(true)},
      {CKA_PRIVATE, boolValue(false)},
      {CKA_ID, id},
      {CKA_VALUE, der},
      {CKA_LABEL, textValue(label)},
  });
}

std::size_t Slot::sessionCount() const { return sessions().size(); }

std::vector<CK_SESSION_HANDLE> Slot::sessions() const {
  // The result is unused; the call throws for an unknown slot, which would otherwise look like one
  // without sessions.
  slotOf(id_);
  std::vector<CK_SESSION_HANDLE> handles;
  for (const auto& session : state().sessions) {
    if (session.slot == id_) handles.push_back(session.handle);
  }
  return handles;
}

bool Slot::loggedIn() const { return slotOf(id_).loggedIn; }

// Copies the value in the machine's own byte order and width, as Cryptoki passes CK_ULONG
// attributes. The length is therefore 8 bytes where CK_ULONG has 64 bits and 4 where it has 32.
Bytes ulongValue(CK_ULONG value) {
  Bytes bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

Bytes boolValue(bool value) { return Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)}; }

Bytes textValue(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- objects -----------------------------------------------------------------

void setAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  ObjectState& object = objectOf(handle);
  for (auto& entry : object.attributes) {
    if (entry.first == type) {
      entry.second = value;
      return;
    }
  }
  object.attributes.emplace_back(type, value);
}

// Removes all entries of the type, including duplicates handed to addObject(). Removing an absent
// type does nothing, but an unknown handle throws.
void removeAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
  auto& attributes = objectOf(handle).attributes;
  attributes.erase(std::remove_if(attributes.begin(), attributes.end(),
                                  [type](const auto& entry) { return entry.first == type; }),
                   attributes.end());
}

void reportAttributeLength(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, CK_ULONG length, AttributeRead when) {
  auto& scripts = objectOf(handle).lengthScripts;
  // An object holds at most one length script per type, so the latest call wins even when its
  // "when" differs from the earlier one.
  scripts.erase(std::remove_if(scripts.begin(), scripts.end(),
                               [type](const LengthScript& script) { return script.type == type; }),
                scripts.end());
  scripts.push_back({type, length, when});
}

void setPlaintext(CK_OBJECT_HANDLE key, const Bytes& plaintext) { objectOf(key).plaintext = plaintext; }

// XORs the input, repeated or cut to the asked length, with a mask made from key and position. For
// key 0x1001 the first mask byte is 0x5A ^ 0x01 ^ 0 = 0x5B, turning 0x41 into 0x1A; applying it
// again gives 0x41 back.
Bytes transform(CK_OBJECT_HANDLE key, const Bytes& input, std::size_t length) {
  Bytes output(length);
  for (std::size_t i = 0; i < length; ++i) {
    // Walks through the handle's bytes from the lowest up and starts over after the last, so
    // different handles give different output.
    const auto keyByte = static_cast<unsigned char>(key >> (8 * (i % sizeof key)));
    const auto mask = static_cast<unsigned char>(0x5A ^ keyByte ^ i);
    // Empty input is read as zeros, which avoids a division by zero in the index and leaves the
    // bare mask as output.
    const unsigned char in = input.empty() ? 0 : input[i % input.size()];
    output[i] = static_cast<unsigned char>(in ^ mask);
  }
  return output;
}

// Holds one signature per exact input, so setting it again for the same bytes replaces the former
// one.
void setSignature(CK_OBJECT_HANDLE key, const Bytes& input, const Bytes& signature) {
  auto& signatures = objectOf(key).signatures;
  for (auto& known : signatures) {
    if (known.first == input) {
      known.second = signature;
      return;
    }
  }
  signatures.emplace_back(input, signature);
}

// A signature set for this exact input wins and keeps its own length. Otherwise the transform
// supplies one, as long as setOutputLength() asked for or else as long as the modulus. A length
// set by reportOutputLength() plays no part.
Bytes expectedSignature(CK_OBJECT_HANDLE key, const Bytes& input) {
  const ObjectState& object = objectOf(key);
  for (const auto& known : object.signatures) {
    if (known.first == input) return known.second;
  }
  return transform(key, input, state().signOutput.produced.value_or(object.modulusBytes));
}

Bytes expectedPlaintext(CK_OBJECT_HANDLE key, const Bytes& ciphertext) {
  const ObjectState& object = objectOf(key);
  // A fixed plaintext answers for any ciphertext and ignores the scripted length.
  if (object.plaintext) return *object.plaintext;
  return transform(key, ciphertext, state().decryptOutput.produced.value_or(toUlong(ciphertext.size())));
}

// The inverse of expectedPlaintext(): the same key and length yield the same mask, and XORing
// twice restores the text. This holds while the key has no fixed plaintext and no decrypt length
// is set.
Bytes ciphertextFor(CK_OBJECT_HANDLE key, const Bytes& plaintext) {
  // Rejects an unknown key, since transform() computes with the handle alone and would accept any
  // number.
  objectOf(key);
  return transform(key, plaintext, plaintext.size());
}

// --- scripting ---------------------------------------------------------------

void setOutputLength(Call operation, CK_ULONG length) { outputScriptOf(operation).produced = length; }

// Stored apart from the produced length, so the two can disagree and setting one leaves the other
// alone.
void reportOutputLength(Call operation, CK_ULONG length) { outputScriptOf(operation).reported = length; }

// Adds to the scripts already present instead of replacing them; where several are due, the
// earlier one answers first.
void failCall(Call call, CK_RV rv, Repeat repeat, unsigned skip) {
  state().failures.push_back({call, rv, repeat, skip});
}

// Counting starts at registration, so nth 1 means the next matching call, however many came
// before.
void beforeCall(Call call, unsigned nth, std::function<void()> action) {
  // The counter is raised before it is compared, so 0 would not match the first call or those
  // after it.
  if (nth == 0) throw std::invalid_argument("fake: beforeCall counts from 1");
  state().hooks.push_back({call, nth, std::move(action)});
}

// Replaces handles still waiting from an earlier call; an empty list drops them.
void setNextSessionHandles(const std::vector<CK_SESSION_HANDLE>& handles) {
  state().scriptedSessionHandles.assign(handles.begin(), handles.end());
}

// The next object gets this handle and later ones count up from it. Choosing one still in use
// hides the newer object from findObject() if it comes later in slot order.
void setNextObjectHandle(CK_OBJECT_HANDLE handle) { state().objectCounter = handle; }

// Changes the shared list in place, so holders of the functionList() pointer see the null entry at
// once. It lasts until reset() restores the list.
void removeEntry(Call call) {
  CK_FUNCTION_LIST& list = theFunctionList();
  switch (call) {
    case Call::Initialize: list.C_Initialize = nullptr; break;
    case Call::Finalize: list.C_Finalize = nullptr; break;
    case Call::GetInfo: list.C_GetInfo = nullptr; break;
    case Call::GetFunctionList: list.C_GetFunctionList = nullptr; break;
    case Call::GetSlotList: list.C_GetSlotList = nullptr; break;
    case Call::GetSlotInfo: list.C_GetSlotInfo = nullptr; break;
    case Call::GetTokenInfo: list.C_GetTokenInfo = nullptr; break;
    case Call::OpenSession: list.C_OpenSession = nullptr; break;
    case Call::CloseSession: list.C_CloseSession = nullptr; break;
    case Call::CloseAllSessions: list.C_CloseAllSessions = nullptr; break;
    case Call::GetSessionInfo: list.C_GetSessionInfo = nullptr; break;
    case Call::Login: list.C_Login = nullptr; break;
    case Call::Logout: list.C_Logout = nullptr; break;
    case Call::FindObjectsInit: list.C_FindObjectsInit = nullptr; break;
    case Call::FindObjects: list.C_FindObjects = nullptr; break;
    case Call::FindObjectsFinal: list.C_FindObjectsFinal = nullptr; break;
    case Call::GetAttributeValue: list.C_GetAttributeValue = nullptr; break;
    case Call::SignInit: list.C_SignInit = nullptr; break;
    case Call::Sign: list.C_Sign = nullptr; break;
    case Call::DecryptInit: list.C_DecryptInit = nullptr; break;
    case Call::Decrypt: list.C_Decrypt = nullptr; break;
    // There is no single entry for this value, so the request is refused with the list unchanged.
    case Call::Unsupported: throw std::invalid_argument("fake: removeEntry needs a named call");
  }
}

// No call here switches this off again except reset().
void handOutNullList() { state().nullList = true; }

void acceptRepeatedInitialize(bool on) { state().acceptRepeatedInitialize = on; }

void handOutWideSessionHandles(bool on) { state().wideSessionHandles = on; }

// --- live state --------------------------------------------------------------

bool sessionOpen(CK_SESSION_HANDLE session) { return findSession(session) != nullptr; }

// An unknown or closed session also gives Operation::none; sessionOpen() tells it from an open,
// idle one.
Operation activeOperation(CK_SESSION_HANDLE session) {
  const SessionState* found = findSession(session);
  return found == nullptr ? Operation::none : found->operation;
}

std::size_t openSessionCount() { return state().sessions.size(); }

// --- log ---------------------------------------------------------------------

const std::vector<CallRecord>& log() { return state().log; }

void clearLog() { state().log.clear(); }

// Records already logged stay; clearLog() removes them. A reset turns logging on again.
void setLogging(bool on) { state().logging = on; }

// Returns copies in log order, which stay valid after clearLog() or further calls, unlike
// references into log().
std::vector<CallRecord> callsTo(Call call) {
  std::vector<CallRecord> calls;
  for (const auto& record : state().log) {
    if (record.call == call) calls.push_back(record);
  }
  return calls;
}

std::size_t callCount(Call call) {
  const auto& entries = state().log;
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [call](const CallRecord& record) { return record.call == call; }));
}

std::vector<std::string> callNames() {
  std::vector<std::string> names;
  for (const auto& record : state().log) names.push_back(record.name);
  return names;
}

namespace {
// The fake starts out as reset() leaves it, also for a test that never calls it.
const bool startedClean = (reset(), true);
}  // namespace

}  // namespace fake
