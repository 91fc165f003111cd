// The Cryptoki entries of the fake: every call is logged with its arguments,
// may be scripted to fail, and is otherwise checked as strictly as the
// standard allows before it touches the state.
#include <algorithm>
#include <cstring>

#include "fake_state.h"
#include "fake_token.h"

namespace fake::detail {
namespace {

// One call's log record, appended when the call answers.
class Logged {
 public:
  // Entries build this first and fill in the arguments before calling prelude, so a call that
  // fails early is still logged with what it was given.
  explicit Logged(Call call) {
    record.call = call;
    if (state().logging) record.name = callName(call);
  }
  // Moves the record into the log, so entry.record must not be read or filled after this. It hands
  // rv back unchanged, which lets each exit be written as "return entry.answer(...)"; an exit that
  // skipped it would leave the call out of the log.
  CK_RV answer(CK_RV rv) {
    record.rv = rv;
    if (state().logging) state().log.push_back(std::move(record));
    return rv;
  }
  CallRecord record;
};

// Hooks and scripted failures come first; then the check that every call but
// C_GetFunctionList and C_Initialize makes.
std::optional<CK_RV> prelude(Logged& entry, bool needsInitialize = true) {
  // The script is asked before the initialized check, so a scripted answer also reaches a module
  // that is not initialized. The injected flag lets runOperation tell a scripted answer from a
  // real CKR_CRYPTOKI_NOT_INITIALIZED. An empty result means that the entry goes on with its own
  // checks.
  if (std::optional<CK_RV> injected = scriptedAnswer(entry.record.call)) {
    entry.record.injected = true;
    return injected;
  }
  if (needsInitialize && !state().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return std::nullopt;
}

// Null data and lengths above logValueLimit both give an empty result, so a nonsense length such
// as CK_UNAVAILABLE_INFORMATION does not lead to a huge read.
Bytes copyBytes(const void* data, CK_ULONG length) {
  if (data == nullptr || length > logValueLimit) return {};
  const auto* bytes = static_cast<const unsigned char*>(data);
  return Bytes(bytes, bytes + length);
}

// What a call passed, copied for its log record only while logging is on.
Bytes loggedBytes(const void* data, CK_ULONG length) { return state().logging ? copyBytes(data, length) : Bytes{}; }

// Returns an empty list when logging is off, the template is null or the count is above the limit.
// Callers that later write to the logged attributes by index must therefore check the size first.
// withValues is false where pValue is an output buffer, whose content means nothing before the
// call.
std::vector<LoggedAttribute> copyTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count, bool withValues) {
  std::vector<LoggedAttribute> attributes;
  if (!state().logging || templ == nullptr || count > logValueLimit) return attributes;
  for (CK_ULONG i = 0; i < count; ++i) {
    LoggedAttribute attribute;
    attribute.type = templ[i].type;
    attribute.valueNull = templ[i].pValue == nullptr;
    attribute.length = templ[i].ulValueLen;
    if (withValues) attribute.value = copyBytes(templ[i].pValue, templ[i].ulValueLen);
    attributes.push_back(std::move(attribute));
  }
  return attributes;
}

// Login state and objects live in the slot, not in the session, so entries that need them go
// through this lookup and handle a null result.
SlotState* slotOfSession(const SessionState& session) { return findSlot(session.slot); }

// An object the session may use: on the session's token, and private only
// while the user is logged in.
ObjectState* visibleObject(const SessionState& session, CK_OBJECT_HANDLE handle) {
  SlotState* owner = nullptr;
  ObjectState* object = findObject(handle, &owner);
  // A handle that exists on another slot's token is treated like an unknown one, so the caller
  // gets the same error for both.
  if (object == nullptr || owner == nullptr || owner->id != session.slot) return nullptr;
  if (object->isPrivate() && !owner->loggedIn) return nullptr;
  return object;
}

// Every template attribute must be present and equal byte for byte; an empty template (count 0)
// matches every object. The caller must have ruled out a null pValue with a nonzero length, as
// fakeFindObjectsInit does.
bool matches(const ObjectState& object, const CK_ATTRIBUTE* templ, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const Bytes* value = object.attribute(templ[i].type);
    // The sizes are compared first, which keeps the memcmp below within both buffers.
    if (value == nullptr || value->size() != templ[i].ulValueLen) return false;
    // An empty value with a template length of 0 matches without touching pValue, which may then
    // be null.
    if (!value->empty() && std::memcmp(value->data(), templ[i].pValue, value->size()) != 0) return false;
  }
  return true;
}

// The counter's handle in the wide mode: a 16-byte-aligned heap address above 4 GiB.
CK_SESSION_HANDLE wideSessionHandle(CK_SESSION_HANDLE counter) {
  // CK_SESSION_HANDLE is an unsigned long: 8 bytes on 64-bit Linux and 4 on Windows, where the
  // counter is returned as it is. The shift by 6 spaces the handles 64 apart, so counter 1 gives
  // 0x7F2220000040 and counter 2 gives 0x7F2220000080. Code that keeps a handle in 32 bits would
  // lose the upper part.
  if constexpr (sizeof(CK_SESSION_HANDLE) > 4) {
    return static_cast<CK_SESSION_HANDLE>(0x7F2220000000ULL + (static_cast<unsigned long long>(counter) << 6));
  } else {
    return counter;
  }
}

// Scripted handles are used up first, in order, and then the counter takes over. In both cases the
// invalid handle and handles of open sessions are passed over, so the result is unique among open
// sessions.
CK_SESSION_HANDLE nextSessionHandle() {
  State& s = state();
  while (!s.scriptedSessionHandles.empty()) {
    const CK_SESSION_HANDLE handle = s.scriptedSessionHandles.front();
    // The handle is popped before it is judged, so a rejected one is dropped and not tried again
    // for a later session.
    s.scriptedSessionHandles.pop_front();
    if (handle != CK_INVALID_HANDLE && findSession(handle) == nullptr) return handle;
  }
  for (;;) {
    const CK_SESSION_HANDLE handle = s.wideSessionHandles ? wideSessionHandle(s.sessionCounter) : s.sessionCounter;
    // The counter advances even when the handle is rejected; otherwise the loop would try the same
    // value forever.
    ++s.sessionCounter;
    if (handle != CK_INVALID_HANDLE && findSession(handle) == nullptr) return handle;
  }
}

// --- general -----------------------------------------------------------------

// A new start or a finalize ends every session and so every login.
void endEverySession(State& s) {
  // Searches and sign or decrypt operations are kept in the session, so they vanish with it. The
  // slots and their objects stay.
  s.sessions.clear();
  for (auto& slot : s.slots) slot.loggedIn = false;
}

// Works without a prior initialize, hence the false passed to prelude. A refused call changes
// neither the sessions nor the logins, because the state is touched only after all checks.
CK_RV fakeInitialize(CK_VOID_PTR initArgs) {
  Logged entry(Call::Initialize);
  entry.record.argumentNull = initArgs == nullptr;
  if (auto early = prelude(entry, false)) return entry.answer(*early);
  if (state().initialized && !state().acceptRepeatedInitialize) {
    return entry.answer(CKR_CRYPTOKI_ALREADY_INITIALIZED);
  }
  if (initArgs != nullptr) {
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs);
    if (args->pReserved != nullptr) return entry.answer(CKR_ARGUMENTS_BAD);
    const int mutexFunctions = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                               (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    // The four mutex callbacks must be given together or not at all. The comparisons add up as 0
    // or 1 each, so three callbacks give 3 and are refused, while 0 and 4 pass.
    if (mutexFunctions != 0 && mutexFunctions != 4) return entry.answer(CKR_ARGUMENTS_BAD);
  }
  State& s = state();
  // Reached with initialized already set only when acceptRepeatedInitialize allows it; the
  // repeated call then starts afresh, and handles from before it are no longer valid.
  if (s.initialized) endEverySession(s);
  s.initialized = true;
  return entry.answer(CKR_OK);
}

CK_RV fakeFinalize(CK_VOID_PTR reserved) {
  Logged entry(Call::Finalize);
  entry.record.argumentNull = reserved == nullptr;
  if (auto early = prelude(entry)) return entry.answer(*early);
  // The reserved argument must be null. A refused finalize leaves the module initialized with its
  // sessions open.
  if (reserved != nullptr) return entry.answer(CKR_ARGUMENTS_BAD);
  State& s = state();
  s.initialized = false;
  endEverySession(s);
  return entry.answer(CKR_OK);
}

CK_RV fakeGetInfo(CK_INFO_PTR info) {
  Logged entry(Call::GetInfo);
  entry.record.argumentNull = info == nullptr;
  if (auto early = prelude(entry)) return entry.answer(*early);
  if (info == nullptr) return entry.answer(CKR_ARGUMENTS_BAD);
  *info = state().info;
  return entry.answer(CKR_OK);
}

// --- slots and tokens ----------------------------------------------------------

CK_RV fakeGetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  Logged entry(Call::GetSlotList);
  entry.record.tokenPresent = tokenPresent != CK_FALSE;
  entry.record.listNull = list == nullptr;
  // The caller's capacity is logged now because *count is overwritten with the needed size further
  // down.
  if (count != nullptr) entry.record.count = *count;
  if (auto early = prelude(entry)) return entry.answer(*early);
  if (count == nullptr) return entry.answer(CKR_ARGUMENTS_BAD);

  std::vector<CK_SLOT_ID> ids;
  for (const auto& slot : state().slots) {
    if (tokenPresent == CK_FALSE || slot.tokenPresent) ids.push_back(slot.id);
  }
  const CK_ULONG needed = toUlong(ids.size());
  CK_RV rv = CKR_OK;
  // A null list is a size query. A list that is too short is left untouched, but *count is still
  // set. With two matching slots and *count == 1, the answer is CKR_BUFFER_TOO_SMALL and *count
  // becomes 2, so the caller can retry.
  if (list != nullptr) {
    if (*count < needed) {
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::copy(ids.begin(), ids.end(), list);
      if (state().logging) entry.record.handles.assign(ids.begin(), ids.end());
    }
  }
  *count = needed;
  entry.record.outputLength = needed;
  return entry.answer(rv);
}

CK_RV fakeGetSlotInfo(CK_SLOT_ID slotId, CK_SLOT_INFO_PTR info) {
  Logged entry(Call::GetSlotInfo);
  entry.record.slot = slotId;
  entry.record.argumentNull = info == nullptr;
  if (auto early = prelude(entry)) return entry.answer(*early);
  SlotState* slot = findSlot(slotId);
  if (slot == nullptr) return entry.answer(CKR_SLOT_ID_INVALID);
  if (info == nullptr) return entry.answer(CKR_ARGUMENTS_BAD);
  *info = slot->slotInfo;
  // The presence flag follows tokenPresent and overrides whatever the stored slotInfo.flags says,
  // so the two cannot disagree in the answer.
  if (slot->tokenPresent) {
    info->flags |= CKF_TOKEN_PRESENT;
  } else {
    info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
  }
  return entry.answer(CKR_OK);
}

CK_RV fakeGetTokenInfo(CK_SLOT_ID slotId, CK_TOKEN_INFO_PTR info) {
  Logged entry(Call::GetTokenInfo);
  entry.record.slot = slotId;
  entry.record.argumentNull = info == nullptr;
  if (auto early = prelude(entry)) return entry.answer(*early);
  SlotState* slot = findSlot(slotId);
  if (slot == nullptr) return entry.answer(CKR_SLOT_ID_INVALID);
  if (!slot->tokenPresent) return entry.answer(CKR_TOKEN_NOT_PRESENT);
  if (info == nullptr) return entry.answer(CKR_ARGUMENTS_BAD);
  *info = slot->tokenInfo;
  // Both counts are worked out from the open sessions and replace those in the stored tokenInfo. A
  // read-write session counts in both: three sessions on the slot, one of them read-write, give 3
  // and 1.
  CK_ULONG sessions = 0;
  CK_ULONG rwSessions = 0;
  for (const auto& session : state().sessions) {
    if (session.slot != slotId) continue;
    ++sessions;
    if ((session.flags & CKF_RW_SESSION) != 0) ++rwSessions;
  }
  info->ulSessionCount = sessions;
  info->ulRwSessionCount = rwSessions;
  return entry.answer(CKR_OK);
}

// --- sessions ------------------------------------------------------------------

CK_RV fakeOpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                      CK_SESSION_HANDLE_PTR session) {
  Logged entry(Call::OpenSession);
  entry.record.slot = slotId;
  entry.record.flags = flags;
  entry.record.applicationNull = application == nullptr;
  entry.record.notifyNull = notify == nullptr;
  if (auto early = prelude(entry)) return entry.answer(*early);
  SlotState* slot = findSlot(slotId);
  if (slot == nullptr) return entry.answer(CKR_SLOT_ID_INVALID);
  if (!slot->tokenPresent) return entry.answer(CKR_TOKEN_NOT_PRESENT);
  // Cryptoki requires CKF_SERIAL_SESSION on every open and defines this error for calls that leave
  // it out.
  if ((flags & CKF_SERIAL_SESSION) == 0) return entry.answer(CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  if (session == nullptr) return entry.answer(CKR_ARGUMENTS_BAD);

  SessionState opened;
  // The handle is drawn after all checks have passed, so a refused open uses up neither a scripted
  // handle nor a counter value.
  opened.handle = nextSessionHandle();
  opened.slot = slotId;
  opened.flags = flags;
  state().sessions.push_back(opened);
  *session = opened.handle;
  entry.record.session = opened.handle;
  return entry.answer(CKR_OK);
}

CK_RV fakeCloseSession(CK_SESSION_HANDLE handle) {
  Logged entry(Call::CloseSession);
  entry.record.session = handle;
  if (auto early = prelude(entry)) return entry.answer(*early);
  if (findSession(handle) == nullptr) return entry.answer(CKR_SESSION_HANDLE_INVALID);
  closeSession(handle);
  return entry.answer(CKR_OK);
}

CK_RV fakeCloseAllSessions(CK_SLOT_ID slotId) {
  Logged entry(Call::CloseAllSessions);
  entry.record.slot = slotId;
  if (auto early = prelude(entry)) return entry.answer(*early);
  SlotState* slot = findSlot(slotId);
  if (slot == nullptr) return entry.answer(CKR_SLOT_ID_INVALID);
  if (!slot->tokenPresent) return entry.answer(CKR_TOKEN_NOT_PRESENT);
  closeSlotSessions(*slot);
  return entry.answer(CKR_OK);
}

CK_RV fakeGetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  Logged entry(Call::GetSessionInfo);
  entry.record.session = handle;
  entry.record.argumentNull = info == nullptr;
  if (auto early = prelude(entry)) return entry.answer(*early);
  SessionState* session = findSession(handle);
  if (session == nullptr) return entry.answer(CKR_SESSION_HANDLE_INVALID);
  if (info == nullptr) return entry.answer(CKR_ARGUMENTS_BAD);
  // The state is derived on each call from the slot's login flag. A login through one session
  // therefore shows in all sessions of that slot, including ones opened later. A session whose
  // slot is not found is reported as public.
  const SlotState* slot = slotOfSession(*session);
  const bool user = slot != nullptr && slot->loggedIn;
  const bool readWrite = (session->flags & CKF_RW_SESSION) != 0;
  info->slotID = session->slot;
  info->flags = session->flags;
  info->ulDeviceError = 0;
  if (readWrite) {
    info->state = user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
  } else {
    info->state = user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  }
  return entry.answer(CKR_OK);
}

CK_RV fakeLogin(CK_SESSION_HANDLE handle, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
  Logged entry(Call::Login);
  entry.record.session = handle;
  entry.record.userType = userType;
  entry.record.pinNull = pin == nullptr;
  entry.record.pinLength = pinLength;
  // The PIN is copied before any check, so the log also shows PINs of refused logins, though only
  // while logging is on.
  entry.record.pin = loggedBytes(pin, pinLength);
  if (auto early = prelude(entry)) return entry.answer(*early);
  SessionState* session = findSession(handle);
  if (session == nullptr) return entry.answer(CKR_SESSION_HANDLE_INVALID);
  // The fake knows only the normal user.
  if (userType != CKU_USER) return entry.answer(CKR_USER_TYPE_INVALID);
  SlotState* slot = slotOfSession(*session);
  if (slot == nullptr) return entry.answer(CKR_SESSION_HANDLE_INVALID);
  // Checked before the PIN, so a second login gets this answer even with a wrong PIN.
  if (slot->loggedIn) return entry.answer(CKR_USER_ALREADY_LOGGED_IN);
  if (pin == nullptr && pinLength != 0) return entry.answer(CKR_ARGUMENTS_BAD);
  // The lengths are compared first, so memcmp reads exactly the stored size from both sides. A
  // zero length skips memcmp because pin may then be null: an empty stored PIN accepts a null pin
  // with length 0. A wrong PIN changes no state, and no failed attempts are counted here.
  const bool same = pinLength == slot->pin.size() &&
                    (pinLength == 0 || std::memcmp(pin, slot->pin.data(), slot->pin.size()) == 0);
  if (!same) return entry.answer(CKR_PIN_INCORRECT);
  slot->loggedIn = true;
  return entry.answer(CKR_OK);
}

CK_RV fakeLogout(CK_SESSION_HANDLE handle) {
  Logged entry(Call::Logout);
  entry.record.session = handle;
  if (auto early = prelude(entry)) return entry.answer(*early);
  SessionState* session = findSession(handle);
  if (session == nullptr) return entry.answer(CKR_SESSION_HANDLE_INVALID);
  SlotState* slot = slotOfSession(*session);
  if (slot == nullptr || !slot->loggedIn) return entry.answer(CKR_USER_NOT_LOGGED_IN);
  // Ends the login for all sessions of the slot. visibleObject then hides private objects from new
  // searches, reads and init calls, but a sign or decrypt already started goes on, as runOperation
  // looks up the key without the visibility check.
  slot->loggedIn = false;
  return entry.answer(CKR_OK);
}

// --- objects -------------------------------------------------------------------

CK_RV fakeFindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  Logged entry(Call::FindObjectsInit);
  entry.record.session = handle;
  entry.record.count = count;
  entry.record.attributes = copyTemplate(templ, count, true);
  if (auto early = prelude(entry)) return entry.answer(*early);
  SessionState* session = findSession(handle);
  if (session == nullptr) return entry.answer(CKR_SESSION_HANDLE_INVALID);
  // A session has one operation at a time, shared between search, sign and decrypt, so an
  // unfinished sign also blocks a search.
  if (session->operation != Operation::none) return entry.answer(CKR_OPERATION_ACTIVE);
  if (templ == nullptr && count != 0) return entry.answer(CKR_ARGUMENTS_BAD);
  // Refuses a null pValue with a nonzero length, because matches compares through that pointer
  // without checking it.
  for (CK_ULONG i = 0; i < count; ++i) {
    if (templ[i].pValue == nullptr && templ[i].ulValueLen != 0) return entry.answer(CKR_ARGUMENTS_BAD);
  }

  SlotState* slot = slotOfSession(*session);
  // The whole search runs here and its handles are stored in the session; fakeFindObjects only
  // hands them out. Objects added, or a logout made, after this point do not change the result.
  session->matches.clear();
  session->nextMatch = 0;
  if (slot != nullptr) {
    for (const auto& object : slot->objects) {
      if (visibleObject(*session, object.handle) != nullptr && matches(object, templ, count)) {
        session->matches.push_back(object.handle);
      }
    }
  }
  // Set last, so a refused init leaves no search active and the caller has nothing to finish.
  session->operation = Operation::find;
  return entry.answer(CKR_OK);
}

CK_RV fakeFindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxObjects,
                      CK_ULONG_PTR found) {
  Logged entry(Call::FindObjects);
  entry.record.session = handle;
  entry.record.count = maxObjects;
  entry.record.listNull = objects == nullptr;
  if (auto early = prelude(entry)) return entry.answer(*early);
  SessionState* session = findSession(handle);
  if (session == nullptr) return entry.answer(CKR_SESSION_HANDLE_INVALID);
  if (session->operation != Operation::find) return entry.answer(CKR_OPERATION_NOT_INITIALIZED);
  if (objects == nullptr || found == nullptr) return entry.answer(CKR_ARGUMENTS_BAD);
  CK_ULONG written = 0;
  // nextMatch lives in the session and carries on from call to call. With five matches and
  // maxObjects 2, successive calls return 2, 2, 1 and then 0. The search stays active after the 0
  // until fakeFindObjectsFinal ends it.
  while (written < maxObjects && session->nextMatch < session->matches.size()) {
    objects[written++] = session->matches[session->nextMatch++];
    if (state().logging) entry.record.handles.push_back(objects[written - 1]);
  }
  *found = written;
  entry.record.outputLength = written;
  return entry.answer(CKR_OK);
}

CK_RV fakeFindObjectsFinal(CK_SESSION_HANDLE handle) {
  Logged entry(Call::FindObjectsFinal);
  entry.record.session = handle;
  if (auto early = prelude(entry)) return entry.answer(*early);
  SessionState* session = findSession(handle);
  if (session == nullptr) return entry.answer(CKR_SESSION_HANDLE_INVALID);
  if (session->operation != Operation::find) return entry.answer(CKR_OPERATION_NOT_INITIALIZED);
  // Frees the session for the next search, sign or decrypt.
  session->operation = Operation::none;
  session->matches.clear();
  session->nextMatch = 0;
  return entry.answer(CKR_OK);
}

// Finds a scripted length for one attribute, for a length query (valueRead false) or a value read
// (true). The first script with the type decides: if it does not apply to this kind of read, the
// result is null and later scripts for the same type are not looked at.
const LengthScript* lengthScriptFor(const ObjectState& object, CK_ATTRIBUTE_TYPE type, bool valueRead) {
  for (const auto& script : object.lengthScripts) {
    if (script.type != type) continue;
    const bool applies = script.when == AttributeRead::both ||
                         (valueRead ? script.when == AttributeRead::values : script.when == AttributeRead::lengths);
    return applies ? &script : nullptr;
  }
  return nullptr;
}

CK_RV fakeGetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle, CK_ATTRIBUTE_PTR templ,
                            CK_ULONG count) {
  Logged entry(Call::GetAttributeValue);
  entry.record.session = handle;
  entry.record.object = objectHandle;
  entry.record.count = count;
  // Values are not copied here, as pValue is the caller's output buffer; what was actually written
  // is added to the record in the loop below.
  entry.record.attributes = copyTemplate(templ, count, false);
  if (auto early = prelude(entry)) return entry.answer(*early);
  SessionState* session = findSession(handle);
  if (session == nullptr) return entry.answer(CKR_SESSION_HANDLE_INVALID);
  const ObjectState* object = visibleObject(*session, objectHandle);
  if (object == nullptr) return entry.answer(CKR_OBJECT_HANDLE_INVALID);
  if (templ == nullptr && count != 0) return entry.answer(CKR_ARGUMENTS_BAD);

  // Every attribute is answered; the first failure found is the result.
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& attribute = templ[i];
    // As Cryptoki defines it, a null pValue asks for the length and any other value asks for the
    // bytes.
    const bool valueRead = attribute.pValue != nullptr;
    const Bytes* value = object->attribute(attribute.type);
    // Scripts apply only to attributes the object has; a missing one is answered as invalid in any
    // case.
    const LengthScript* script = value != nullptr ? lengthScriptFor(*object, attribute.type, valueRead) : nullptr;
    CK_RV attributeRv = CKR_OK;
    Bytes written;
    if (value == nullptr) {
      attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      attributeRv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (!valueRead) {
      attribute.ulValueLen = script != nullptr ? script->length : toUlong(value->size());
    } else if (script != nullptr) {
      // The copy stops at the caller's capacity, but the scripted length is reported and the
      // attribute succeeds. A 256-byte value read into 100 bytes with a scripted length of 300
      // writes 100 bytes and answers 300.
      const std::size_t n = std::min<std::size_t>(value->size(), attribute.ulValueLen);
      std::memcpy(attribute.pValue, value->data(), n);
      written.assign(value->begin(), value->begin() + static_cast<std::ptrdiff_t>(n));
      attribute.ulValueLen = script->length;
    } else if (attribute.ulValueLen < value->size()) {
      attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      attributeRv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!value->empty()) std::memcpy(attribute.pValue, value->data(), value->size());
      written = *value;
      attribute.ulValueLen = toUlong(value->size());
    }
    // Keeps the first failure while the loop goes on, so the attributes after a bad one are still
    // filled in.
    if (rv == CKR_OK) rv = attributeRv;
    // The logged list is empty when copyTemplate kept nothing, so the index must be checked before
    // it is written to.
    if (i < entry.record.attributes.size()) {
      entry.record.attributes[i].answeredLength = attribute.ulValueLen;
      entry.record.attributes[i].value = std::move(written);
    }
  }
  return entry.answer(rv);
}

// --- signing and decryption ----------------------------------------------------

CK_RV startOperation(Call call, Operation operation, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism,
                     CK_OBJECT_HANDLE key) {
  // Shared by the sign and decrypt init entries, which differ only in the call logged and the
  // operation set. The mechanism fields are recorded before the checks, so a refused mechanism can
  // be seen in the log.
  Logged entry(call);
  entry.record.session = handle;
  entry.record.object = key;
  entry.record.mechanismNull = mechanism == nullptr;
  if (mechanism != nullptr) {
    entry.record.mechanism = mechanism->mechanism;
    entry.record.mechanismParameter = mechanism->pParameter;
    entry.record.mechanismParameterLength = mechanism->ulParameterLen;
  }
  if (auto early = prelude(entry)) return entry.answer(*early);
  SessionState* session = findSession(handle);
  if (session == nullptr) return entry.answer(CKR_SESSION_HANDLE_INVALID);
  if (mechanism == nullptr) return entry.answer(CKR_ARGUMENTS_BAD);
  if (session->operation != Operation::none) return entry.answer(CKR_OPERATION_ACTIVE);
  if (mechanism->mechanism != CKM_RSA_PKCS) return entry.answer(CKR_MECHANISM_INVALID);
  // CKM_RSA_PKCS takes no parameter, so either a pointer or a nonzero length is refused.
  if (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0) {
    return entry.answer(CKR_MECHANISM_PARAM_INVALID);
  }
  // The key must be visible to the session: a private one is reported as an invalid handle until
  // the user logs in.
  const ObjectState* object = visibleObject(*session, key);
  if (object == nullptr) return entry.answer(CKR_KEY_HANDLE_INVALID);
  const Bytes* objectClass = object->attribute(CKA_CLASS);
  const Bytes* keyType = object->attribute(CKA_KEY_TYPE);
  // Class and key type are compared as whole byte strings with what ulongValue builds, so a value
  // of another width does not match. A missing attribute counts as a mismatch.
  if (objectClass == nullptr || *objectClass != ulongValue(CKO_PRIVATE_KEY) || keyType == nullptr ||
      *keyType != ulongValue(CKK_RSA)) {
    return entry.answer(CKR_KEY_TYPE_INCONSISTENT);
  }
  // The operation and key are stored only after every check, so a refused init leaves the session
  // as it was. runOperation reads both.
  session->operation = operation;
  session->key = key;
  return entry.answer(CKR_OK);
}

// Supplies the full output whatever the caller's buffer size; runOperation decides how much of it
// is written. For a missing key the scripted size comes first; without one, a signature has 256
// bytes and a plaintext has as many as the input.
Bytes produce(Operation operation, CK_OBJECT_HANDLE key, const Bytes& input) {
  // A key deleted since the init call still yields output of the default size.
  if (findObject(key) == nullptr) {
    const OutputScript& script = operation == Operation::sign ? state().signOutput : state().decryptOutput;
    return transform(key, input,
                     script.produced.value_or(operation == Operation::sign ? CK_ULONG{256} : toUlong(input.size())));
  }
  return operation == Operation::sign ? expectedSignature(key, input) : expectedPlaintext(key, input);
}

// Shared by fakeSign and fakeDecrypt. It follows the Cryptoki rule for one-shot calls: a size
// query or CKR_BUFFER_TOO_SMALL keeps the operation active for a second call, and other results
// end it, so the caller must init again.
CK_RV runOperation(Call call, Operation operation, CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength,
                   CK_BYTE_PTR output, CK_ULONG_PTR outputLength) {
  Logged entry(call);
  entry.record.session = handle;
  entry.record.inputNull = data == nullptr;
  entry.record.inputLength = dataLength;
  entry.record.input = loggedBytes(data, dataLength);
  entry.record.outputNull = output == nullptr;
  if (outputLength != nullptr) entry.record.outputCapacity = *outputLength;
  SessionState* session = nullptr;
  // Single exit for calls that may end the operation. It clears the session only if the running
  // operation is of this kind, so a failed sign does not cancel an active search or decrypt. The
  // output length is recorded here because answer moves the record away.
  auto finish = [&](CK_RV rv, bool keepOperation) {
    if (!keepOperation && session != nullptr && session->operation == operation) {
      session->operation = Operation::none;
      session->key = 0;
    }
    if (outputLength != nullptr) entry.record.outputLength = *outputLength;
    return entry.answer(rv);
  };

  if (auto early = prelude(entry)) {
    // A scripted answer has the same effect on the operation as a real one: CKR_BUFFER_TOO_SMALL
    // keeps it, anything else ends it. The session has not been looked up yet, so that is done
    // here; finish copes with an unknown handle.
    if (entry.record.injected) {
      session = findSession(handle);
      return finish(*early, *early == CKR_BUFFER_TOO_SMALL);
    }
    return entry.answer(*early);
  }
  session = findSession(handle);
  if (session == nullptr) return entry.answer(CKR_SESSION_HANDLE_INVALID);
  if (session->operation != operation) return entry.answer(CKR_OPERATION_NOT_INITIALIZED);
  if (outputLength == nullptr || (data == nullptr && dataLength != 0)) return finish(CKR_ARGUMENTS_BAD, false);
  if (operation == Operation::sign) {
    // PKCS #1 v1.5 needs 11 bytes of padding within the modulus.
    const ObjectState* key = findObject(session->key);
    // A key deleted since the init call counts as 256 bytes, the same default size that produce
    // uses.
    const CK_ULONG modulus = key != nullptr ? key->modulusBytes : 256;
    // A 256-byte modulus takes at most 245 bytes of data. The test for 11 keeps the unsigned
    // subtraction from wrapping round for a smaller modulus.
    if (modulus >= 11 && dataLength > modulus - 11) return finish(CKR_DATA_LEN_RANGE, false);
  }

  const Bytes produced = produce(operation, session->key, copyBytes(data, dataLength));
  const CK_ULONG producedLength = toUlong(produced.size());
  const OutputScript& script = operation == Operation::sign ? state().signOutput : state().decryptOutput;
  // A scripted length is reported instead of the real one, and the call succeeds even if the
  // buffer is too small. With 256 bytes produced, room for 100 and a claim of 300, the caller gets
  // 100 bytes and the length 300. The copy never exceeds the caller's capacity.
  if (script.reported) {
    const CK_ULONG claimed = *script.reported;
    if (output == nullptr) {
      *outputLength = claimed;
      return finish(CKR_OK, true);
    }
    const std::size_t n = std::min<std::size_t>(produced.size(), *outputLength);
    if (n != 0) std::memcpy(output, produced.data(), n);
    *outputLength = claimed;
    return finish(CKR_OK, false);
  }
  // A null output asks for the size, so the operation stays active for the call that fetches the
  // bytes.
  if (output == nullptr) {
    *outputLength = producedLength;
    return finish(CKR_OK, true);
  }
  // Nothing is written to output; the needed size is reported and the operation stays active for a
  // retry with a larger buffer.
  if (*outputLength < producedLength) {
    *outputLength = producedLength;
    return finish(CKR_BUFFER_TOO_SMALL, true);
  }
  if (!produced.empty()) std::memcpy(output, produced.data(), produced.size());
  *outputLength = producedLength;
  return finish(CKR_OK, false);
}

CK_RV fakeSignInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return startOperation(Call::SignInit, Operation::sign, handle, mechanism, key);
}

CK_RV fakeSign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR signature,
               CK_ULONG_PTR signatureLength) {
  return runOperation(Call::Sign, Operation::sign, handle, data, dataLength, signature, signatureLength);
}

CK_RV fakeDecryptInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return startOperation(Call::DecryptInit, Operation::decrypt, handle, mechanism, key);
}

CK_RV fakeDecrypt(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR plaintext,
                  CK_ULONG_PTR plaintextLength) {
  return runOperation(Call::Decrypt, Operation::decrypt, handle, data, dataLength, plaintext, plaintextLength);
}

// --- everything else -------------------------------------------------------------

template <typename Entry, const char* Name>
struct Unsupported;

// Deduces the argument types from the entry's function pointer type, so call has exactly the
// signature that the list member needs. Name makes each entry a separate instantiation even where
// signatures are equal, so that each logs its own name.
template <typename... Args, const char* Name>
struct Unsupported<CK_RV (*)(Args...), Name> {
  // Does not go through prelude, so it gives the same answer before initialization and cannot be
  // scripted to answer otherwise.
  static CK_RV call(Args...) {
    Logged entry(Call::Unsupported);
    entry.record.name = Name;
    return entry.answer(CKR_FUNCTION_NOT_SUPPORTED);
  }
};

// The list is expanded twice: once for the name arrays and once in restoreFunctionList for the
// function pointers. An entry that gets a real implementation moves from here to the assignments
// there.
#define FAKE_UNSUPPORTED_ENTRIES(X)                                                                            \
  X(C_GetMechanismList)                                                                                        \
  X(C_GetMechanismInfo) X(C_InitToken) X(C_InitPIN) X(C_SetPIN) X(C_GetOperationState) X(C_SetOperationState) \
  X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject) X(C_GetObjectSize) X(C_SetAttributeValue)              \
  X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptUpdate) X(C_DecryptFinal)     \
  X(C_DigestInit) X(C_Digest) X(C_DigestUpdate) X(C_DigestKey) X(C_DigestFinal) X(C_SignUpdate)               \
  X(C_SignFinal) X(C_SignRecoverInit) X(C_SignRecover) X(C_VerifyInit) X(C_Verify) X(C_VerifyUpdate)          \
  X(C_VerifyFinal) X(C_VerifyRecoverInit) X(C_VerifyRecover) X(C_DigestEncryptUpdate)                         \
  X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate) X(C_DecryptVerifyUpdate) X(C_GenerateKey)                   \
  X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey) X(C_DeriveKey) X(C_SeedRandom) X(C_GenerateRandom)         \
  X(C_GetFunctionStatus) X(C_CancelFunction) X(C_WaitForSlotEvent)

// Turns C_Digest into an array C_DigestName holding "C_Digest". A template argument cannot be a
// string literal, so each name needs an array of its own with static storage.
#define FAKE_ENTRY_NAME(entry) constexpr char entry##Name[] = #entry;
FAKE_UNSUPPORTED_ENTRIES(FAKE_ENTRY_NAME)
#undef FAKE_ENTRY_NAME

}  // namespace

// Rebuilds the whole table, so any entry replaced or nulled in the list is undone. Clearing comes
// first, then the unsupported entries, then the implemented ones, which would win if an entry were
// in both groups.
void restoreFunctionList(CK_FUNCTION_LIST& list) {
  list = CK_FUNCTION_LIST{};
  list.version.major = 2;
  list.version.minor = 40;
// decltype reads the pointer type from the member itself, so the stub's signature follows the
// Cryptoki header and needs no copy here.
#define FAKE_SET_UNSUPPORTED(entry) \
  list.entry = &Unsupported<decltype(CK_FUNCTION_LIST::entry), entry##Name>::call;
  FAKE_UNSUPPORTED_ENTRIES(FAKE_SET_UNSUPPORTED)
#undef FAKE_SET_UNSUPPORTED
  list.C_Initialize = &fakeInitialize;
  list.C_Finalize = &fakeFinalize;
  list.C_GetInfo = &fakeGetInfo;
  list.C_GetFunctionList = &fake::getFunctionList;
  list.C_GetSlotList = &fakeGetSlotList;
  list.C_GetSlotInfo = &fakeGetSlotInfo;
  list.C_GetTokenInfo = &fakeGetTokenInfo;
  list.C_OpenSession = &fakeOpenSession;
  list.C_CloseSession = &fakeCloseSession;
  list.C_CloseAllSessions = &fakeCloseAllSessions;
  list.C_GetSessionInfo = &fakeGetSessionInfo;
  list.C_Login = &fakeLogin;
  list.C_Logout = &fakeLogout;
  list.C_FindObjectsInit = &fakeFindObjectsInit;
  list.C_FindObjects = &fakeFindObjects;
  list.C_FindObjectsFinal = &fakeFindObjectsFinal;
  list.C_GetAttributeValue = &fakeGetAttributeValue;
  list.C_SignInit = &fakeSignInit;
  list.C_Sign = &fakeSign;
  list.C_DecryptInit = &fakeDecryptInit;
  list.C_Decrypt = &fakeDecrypt;
}

// One table for the whole process, returned by reference, so a change to it is seen by everyone
// who already holds the pointer. It starts with null entries; restoreFunctionList has to be called
// on it before an entry can be used.
CK_FUNCTION_LIST& theFunctionList() {
  static CK_FUNCTION_LIST list{};
  return list;
}

}  // namespace fake::detail

namespace fake {

// May be called before fakeInitialize, as Cryptoki requires, since callers get the other entries
// through it. With nullList set it answers CKR_OK but hands out a null pointer. It does not fill
// the table itself.
CK_RV getFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  detail::Logged entry(Call::GetFunctionList);
  entry.record.argumentNull = list == nullptr;
  if (auto early = detail::prelude(entry, false)) return entry.answer(*early);
  if (list == nullptr) return entry.answer(CKR_ARGUMENTS_BAD);
  *list = detail::state().nullList ? nullptr : &detail::theFunctionList();
  return entry.answer(CKR_OK);
}

}  // namespace fake
