// Stand-ins for session handles wider than 32 bits. Java carries a session in
// an int, but where CK_ULONG is 64 bits a module may hand out any 64-bit value
// (OpenSC's handles are heap addresses). login gives Java a 32-bit stand-in for
// such a handle and sign, decrypt and logout turn it back; handles that fit go
// through as they are. Where CK_ULONG is 32 bits every handle fits and all of
// this is empty.
#include <climits>

#include "token/token_native.h"

static_assert(sizeof(CK_ULONG) == sizeof(unsigned long), "the width test in token_native.h reads unsigned long");

#if ULONG_MAX > 0xFFFFFFFFUL

#include "token/java_boundary.h"

namespace {

struct StandIn {
  CK_ULONG value = 0;  // 0: a free entry (0 is CK_INVALID_HANDLE, never a stand-in)
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

StandIn standIns[standInCapacity];

// Stand-ins count down from the top of the 32-bit range, far from the small
// numbers that counting modules hand out; 0xFFFFFFFF is skipped, as it reads
// as -1 once a caller narrows it to an int.
constexpr CK_ULONG firstStandIn = 0xFFFFFFFEUL;
CK_ULONG nextStandIn = firstStandIn;

// A module whose C_GetSessionInfo calls every value a live session would keep
// the search for a free value going for ever.
constexpr int standInAttempts = 256;

StandIn* entryFor(CK_ULONG value) {
  if (value == 0) return nullptr;
  for (StandIn& entry : standIns) {
    if (entry.value == value) return &entry;
  }
  return nullptr;
}

CK_RV sessionInfoAnswer(CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info{};
  return callModule(&CK_FUNCTION_LIST::C_GetSessionInfo, session, &info);
}

bool moduleHasSession(CK_SESSION_HANDLE session) { return sessionInfoAnswer(session) == CKR_OK; }

// Answers by which the module says the session no longer exists.
bool sessionGone(CK_SESSION_HANDLE session) {
  const CK_RV rv = sessionInfoAnswer(session);
  return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED || rv == CKR_DEVICE_REMOVED ||
         rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_CRYPTOKI_NOT_INITIALIZED;
}

StandIn* roomForStandIn() {
  for (StandIn& entry : standIns) {
    if (entry.value == 0) return &entry;
  }
  // Full: sessions that ended without a logout (a token taken out, a module
  // started afresh) still hold entries; the module tells which.
  StandIn* room = nullptr;
  for (StandIn& entry : standIns) {
    if (sessionGone(entry.session)) {
      entry = StandIn{};
      if (room == nullptr) room = &entry;
    }
  }
  return room;
}

// A value that is no live stand-in and, as far as the module tells, no live
// session of its own that fits 32 bits; 0 when none was found.
CK_ULONG freshStandIn() {
  for (int attempt = 0; attempt < standInAttempts; ++attempt) {
    const CK_ULONG candidate = nextStandIn;
    nextStandIn = candidate == 1 ? firstStandIn : candidate - 1;
    if (entryFor(candidate) != nullptr || moduleHasSession(candidate)) continue;
    return candidate;
  }
  return 0;
}

}  // namespace

bool handOutSession(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_ULONG* javaValue) {
  // A module that hands out a handle again has ended the session it named
  // before: no stand-in may lead to the new one.
  for (StandIn& entry : standIns) {
    if (entry.value != 0 && entry.session == session) entry = StandIn{};
  }
  // A stand-in of that value whose session has ended is no obstacle.
  StandIn* clash = entryFor(session);
  if (clash != nullptr && sessionGone(clash->session)) {
    *clash = StandIn{};
    clash = nullptr;
  }
  if (fitsJavaUnsigned(session) && clash == nullptr) {
    *javaValue = session;
    return true;
  }
  StandIn* room = roomForStandIn();
  if (room == nullptr) return false;
  const CK_ULONG value = freshStandIn();
  if (value == 0) return false;
  *room = StandIn{value, slot, session};
  *javaValue = value;
  return true;
}

CK_SESSION_HANDLE moduleSession(CK_ULONG javaValue) {
  const StandIn* entry = entryFor(javaValue);
  return entry != nullptr ? entry->session : javaValue;
}

void forgetSession(CK_ULONG javaValue) {
  StandIn* entry = entryFor(javaValue);
  if (entry != nullptr) *entry = StandIn{};
}

void forgetSlotSessions(CK_SLOT_ID slot) {
  for (StandIn& entry : standIns) {
    if (entry.value != 0 && entry.slot == slot) entry = StandIn{};
  }
}

void forgetAllSessions() {
  for (StandIn& entry : standIns) entry = StandIn{};
  nextStandIn = firstStandIn;
}

#endif
