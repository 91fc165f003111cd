// The operations behind the native methods of qorvex.Token, in Cryptoki terms.
// The exported Java_qorvex_Token_* functions convert their Java arguments,
// call these, and turn the outcome into a Java value.
#pragma once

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
