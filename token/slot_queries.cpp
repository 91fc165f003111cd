// Token.getTokens, isTokenPresent and getTokenInfo: which readers hold a
// token, and what the token is. None of them needs a session.
#include <new>

#include "qorvex_Token.h"
#include "token/java_boundary.h"
#include "token/token_native.h"

namespace {

// A module that claims more slots than this is not believed.
constexpr CK_ULONG maxSlots = 4096;
// A slot that appears between the two C_GetSlotList calls makes the second one
// answer CKR_BUFFER_TOO_SMALL; the count is asked again this many times.
constexpr int slotListAttempts = 4;

bool slotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  return callModule(&CK_FUNCTION_LIST::C_GetSlotInfo, slot, info) == CKR_OK;
}

bool holdsToken(const CK_SLOT_INFO& info) { return (info.flags & CKF_TOKEN_PRESENT) != 0; }

// Looks up one String field on the object's class right before setting it to
// the text of a whole fixed-width field.
template <std::size_t N>
bool setTextField(JNIEnv* env, jobject object, jclass objectClass, const char* name,
                  const unsigned char (&source)[N]) {
  jfieldID field = env->GetFieldID(objectClass, name, "Ljava/lang/String;");
  if (field == nullptr) return false;
  jstring text = newFieldString(env, source);
  if (text == nullptr) return false;
  env->SetObjectField(object, field, text);
  return true;
}

}  // namespace

CK_RV listSlots(CK_BBOOL tokenPresent, SlotList& slots) {
  slots.clear();
  CK_RV rv = CKR_OK;
  for (int attempt = 0; attempt < slotListAttempts; ++attempt) {
    CK_ULONG count = 0;
    rv = callModule(&CK_FUNCTION_LIST::C_GetSlotList, tokenPresent, static_cast<CK_SLOT_ID_PTR>(NULL_PTR), &count);
    if (rv != CKR_OK) return rv;
    if (count > maxSlots) return CKR_GENERAL_ERROR;
    // Room for at least one ID, so that the list pointer is never null.
    CK_SLOT_ID_PTR list = slots.room(count);
    CK_ULONG written = count;
    rv = callModule(&CK_FUNCTION_LIST::C_GetSlotList, tokenPresent, list, &written);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) return rv;
    // Only the IDs the module wrote are kept, however many it claims.
    slots.keep(written < count ? written : count);
    return CKR_OK;
  }
  return rv;
}

// static int[] getTokens(): the IDs of the slots holding a token, in the
// module's order; an empty array when there are none.
JNIEXPORT jintArray JNICALL Java_qorvex_Token_getTokens(JNIEnv* env, jclass) {
  SlotList slots;
  FrameArray<jint, slotsInFrame> present;
  if (moduleBound()) {
    listSlots(CK_FALSE, slots);
    trace("\t======Slot List=========\n");
    trace("\tNumbers of Slots=%d\n", static_cast<int>(slots.size()));
    present.room(slots.size());
    CK_SLOT_INFO info{};
    for (std::size_t position = 0; position < slots.size(); ++position) {
      if (!slotInfo(slots[position], &info)) continue;
      trace("\t active SlotID= %d\n", static_cast<int>(position));
      // A slot ID that cannot travel in a Java int could never be addressed.
      if (holdsToken(info) && fitsJavaUnsigned(slots[position])) {
        present.add(toJavaUnsigned(slots[position]));
      } else {
        trace("Can't get token in slot\n");
      }
    }
  }
  return newIntArray(env, present.data(), static_cast<jsize>(present.size()));
}

// static int isTokenPresent(int unused, int slotId): 0 when the slot holds a
// token; -1 when it is empty or unknown.
JNIEXPORT jint JNICALL Java_qorvex_Token_isTokenPresent(JNIEnv*, jclass, jint, jint slotId) {
  if (!moduleBound()) return -1;
  CK_SLOT_INFO info{};
  if (!slotInfo(fromJavaUnsigned(slotId), &info)) return -1;
  trace("\t active SlotID= %d\n", static_cast<int>(slotId));
  return holdsToken(info) ? 0 : -1;
}

// private long getTokenInfo(long unused, int slotId), behind the public
// getTokenInfo(int, int): sets readerName from the slot and manufacturer,
// serialNumber and label from its token; 0 or -1.
JNIEXPORT jlong JNICALL Java_qorvex_Token_getTokenInfo(JNIEnv* env, jobject self, jlong, jint slotId) {
  if (!moduleBound()) return -1;
  const CK_SLOT_ID slot = fromJavaUnsigned(slotId);
  CK_SLOT_INFO slotRecord{};
  if (!slotInfo(slot, &slotRecord) || !holdsToken(slotRecord)) return -1;

  jclass tokenClass = env->GetObjectClass(self);
  if (tokenClass == nullptr) return -1;
  if (!setTextField(env, self, tokenClass, "readerName", slotRecord.slotDescription)) return -1;
  trace("Got reader name\n");

  CK_TOKEN_INFO tokenRecord{};
  if (callModule(&CK_FUNCTION_LIST::C_GetTokenInfo, slot, &tokenRecord) != CKR_OK) {
    trace("Can't get token info");
    return -1;
  }
  if (!setTextField(env, self, tokenClass, "manufacturer", tokenRecord.manufacturerID)) return -1;
  trace("Got manufacturer\n");
  if (!setTextField(env, self, tokenClass, "serialNumber", tokenRecord.serialNumber)) return -1;
  trace("Got serial number\n");
  if (!setTextField(env, self, tokenClass, "label", tokenRecord.label)) return -1;
  trace("Got label\n");
  return 0;
}
