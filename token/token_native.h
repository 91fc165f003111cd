// The operations behind the native methods of qorvex.Token, in Cryptoki terms.
// The exported Java_qorvex_Token_* functions convert their Java arguments,
// call these, and turn the outcome into a Java value.
#pragma once

#include <climits>
#include <cstddef>

#include "cryptoki/cryptoki_binding.h"
#include "token/frame_array.h"

// Slot IDs that a listing keeps in the frame: enough for a usual set of readers.
constexpr std::size_t slotsInFrame = 10;
using SlotList = FrameArray<CK_SLOT_ID, slotsInFrame>;

// Lists every slot (or, with tokenPresent set, those holding a token) into
// `slots`, sized to the module's count. Returns the module's result; on a
// failure `slots` is empty.
CK_RV listSlots(CK_BBOOL tokenPresent, SlotList& slots);

// Opens the read-only serial session that login and getCert use.
CK_RV openReadOnlySession(CK_SLOT_ID slot, CK_SESSION_HANDLE_PTR session);

// Session handles as Java carries them: a 32-bit value, the module's own
// handle when it fits, else a stand-in that lives until its session is closed.
#if ULONG_MAX > 0xFFFFFFFFUL
// Sessions with stand-ins that the process can hold at once.
constexpr std::size_t standInCapacity = 64;

// The value under which login gives `session` of `slot` to Java: the handle
// itself when it fits and is no live stand-in, else a new stand-in, never 0 or
// 0xFFFFFFFF, and no session that the module knows. False when every stand-in
// is taken by a session the module still has.
bool handOutSession(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_ULONG* javaValue);
// The module's handle for a value from Java: a live stand-in's session; any
// other value, a stale stand-in too, goes to the module as it is.
CK_SESSION_HANDLE moduleSession(CK_ULONG javaValue);
// Ends the stand-in of a closed session (nothing for any other value), or
// every stand-in of the slot once its sessions were all closed.
void forgetSession(CK_ULONG javaValue);
void forgetSlotSessions(CK_SLOT_ID slot);
// Back to a fresh process's table, no stand-in given out: for a harness that
// runs many library lifetimes in one process.
void forgetAllSessions();
#else
// Every handle fits where CK_ULONG is 32 bits: nothing to stand in for.
inline bool handOutSession(CK_SLOT_ID, CK_SESSION_HANDLE session, CK_ULONG* javaValue) {
  *javaValue = session;
  return true;
}
inline CK_SESSION_HANDLE moduleSession(CK_ULONG javaValue) { return javaValue; }
inline void forgetSession(CK_ULONG) {}
inline void forgetSlotSessions(CK_SLOT_ID) {}
inline void forgetAllSessions() {}
#endif

// The output area of sign and decrypt: large enough for the signature or
// plaintext of any RSA key up to 8000 bits.
constexpr CK_ULONG keyOperationCapacity = 1000;

// One PKCS #1 v1.5 operation with the RSA private key at `keyIndex`.
// *outputLength holds the capacity of `output` on entry and the number of bytes
// produced on return. Returns 0, the module's result, or noSuchKey.
CK_RV signWithKey(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR output,
                  CK_ULONG_PTR outputLength, CK_ULONG keyIndex);
CK_RV decryptWithKey(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLength, CK_BYTE_PTR output,
                     CK_ULONG_PTR outputLength, CK_ULONG keyIndex);

// How long getCert waits before its one retry on a slot that refused a session.
constexpr unsigned certificateRetryWaitMillis = 6000;

// Room for the CKA_ID of the key whose certificate getCert looks for.
constexpr CK_ULONG keyIdCapacity = 100;
