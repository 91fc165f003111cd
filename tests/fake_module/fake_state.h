// The fake module's state, shared by the control calls and the Cryptoki
// entries; not part of the control API.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "fake_token.h"

namespace fake::detail {

struct LengthScript {
  CK_ATTRIBUTE_TYPE type;
  CK_ULONG length;
  AttributeRead when;
};

struct ObjectState {
  CK_OBJECT_HANDLE handle = 0;
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> attributes;
  CK_ULONG modulusBytes = 256;
  std::optional<Bytes> plaintext;
  std::vector<std::pair<Bytes, Bytes>> signatures;  // input, then what C_Sign writes for it
  std::vector<LengthScript> lengthScripts;

  const Bytes* attribute(CK_ATTRIBUTE_TYPE type) const;
  bool isPrivate() const;
};

struct SlotState {
  CK_SLOT_ID id = 0;
  bool tokenPresent = true;
  CK_SLOT_INFO slotInfo{};
  CK_TOKEN_INFO tokenInfo{};
  Bytes pin;
  bool loggedIn = false;
  std::vector<ObjectState> objects;
};

struct SessionState {
  CK_SESSION_HANDLE handle = 0;
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  Operation operation = Operation::none;
  CK_OBJECT_HANDLE key = 0;                // sign, decrypt
  std::vector<CK_OBJECT_HANDLE> matches;  // find
  std::size_t nextMatch = 0;
};

struct FailureScript {
  Call call;
  CK_RV rv;
  Repeat repeat;
  unsigned skip;
  unsigned seen = 0;
  unsigned hits = 0;
};

struct HookScript {
  Call call;
  unsigned nth;
  std::function<void()> action;
  unsigned seen = 0;
};

struct OutputScript {
  std::optional<CK_ULONG> produced;
  std::optional<CK_ULONG> reported;
};

struct State {
  bool initialized = false;
  CK_INFO info{};
  std::vector<SlotState> slots;
  std::vector<SessionState> sessions;  // in opening order
  std::deque<CK_SESSION_HANDLE> scriptedSessionHandles;
  CK_SESSION_HANDLE sessionCounter = 1;
  CK_OBJECT_HANDLE objectCounter = 0x1001;
  std::vector<FailureScript> failures;
  std::vector<HookScript> hooks;
  OutputScript signOutput;
  OutputScript decryptOutput;
  bool nullList = false;
  bool acceptRepeatedInitialize = false;
  bool wideSessionHandles = false;
  std::vector<CallRecord> log;
  bool logging = true;  // off: nothing is logged, nor copied for the log
};

State& state();

// Null when there is no such slot, session or object.
SlotState* findSlot(CK_SLOT_ID id);
SessionState* findSession(CK_SESSION_HANDLE handle);
ObjectState* findObject(CK_OBJECT_HANDLE handle, SlotState** owner = nullptr);

// Ends a session; the token's login ends with its last session.
void closeSession(CK_SESSION_HANDLE handle);
void closeSlotSessions(SlotState& slot);

// Runs the hooks due for this call, then answers whether a scripted failure
// takes its place (and with which result).
std::optional<CK_RV> scriptedAnswer(Call call);

// Fills the function list with every entry; the same object for the life of the process.
void restoreFunctionList(CK_FUNCTION_LIST& list);
CK_FUNCTION_LIST& theFunctionList();

// Attribute bytes never copied into the log beyond this, whatever a caller claims.
constexpr CK_ULONG logValueLimit = 1UL << 20;

// The count a std::size_t becomes in a CK_ULONG field (32-bit on Windows).
inline CK_ULONG toUlong(std::size_t value) { return static_cast<CK_ULONG>(value); }

}  // namespace fake::detail
