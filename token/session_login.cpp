// Token.login and logout: a read-only session with the user logged in, held
// by the Java caller between the two calls.
#include "qorvex_Token.h"
#include "token/java_boundary.h"
#include "token/token_native.h"

CK_RV openReadOnlySession(CK_SLOT_ID slot, CK_SESSION_HANDLE_PTR session) {
  return callModule(&CK_FUNCTION_LIST::C_OpenSession, slot, CK_FLAGS{CKF_SERIAL_SESSION},
                    static_cast<CK_VOID_PTR>(NULL_PTR), static_cast<CK_NOTIFY>(NULL_PTR), session);
}

namespace {

void closeSession(CK_SESSION_HANDLE session) { callModule(&CK_FUNCTION_LIST::C_CloseSession, session); }

}  // namespace

// static long login(int unused, int slotId, byte[] pin): the session handle (or
// its 32-bit stand-in), zero-extended and so never negative, or -1.
JNIEXPORT jlong JNICALL Java_qorvex_Token_login(JNIEnv* env, jclass, jint, jint slotId, jbyteArray pin) {
  if (!moduleBound() || pin == nullptr) return -1;
  const CK_SLOT_ID slot = fromJavaUnsigned(slotId);

  // Read only to wake the token; a failure does not stop the login.
  CK_TOKEN_INFO tokenRecord{};
  if (callModule(&CK_FUNCTION_LIST::C_GetTokenInfo, slot, &tokenRecord) != CKR_OK) trace("Can't get token info");

  trace("slotID[ %d ] : Open RO session.... ", static_cast<int>(slotId));
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_RV rv = openReadOnlySession(slot, &session);
  if (rv != CKR_OK) {
    // A module that never started (its C_Initialize refused so far) gets one
    // more start before the retry. A running one does not: the p11-kit proxy
    // and RPC client answer a repeated C_Initialize with CKR_OK and end every
    // session of the process, the caller's logged-in ones too. One attempt, no wait.
    if (!moduleStarted) initializeModule();
    trace("slotID[ %d ] : Retry open RO session.... ", static_cast<int>(slotId));
    rv = openReadOnlySession(slot, &session);
    if (rv != CKR_OK) {
      trace("error code=%d\n", signed32(rv));
      return -1;
    }
  }
  trace(" OK\n");
  trace("session=%d", signed32(session));
  // Before the PIN is sent: a login that finds no stand-in free costs no PIN try.
  CK_ULONG javaValue = 0;
  if (!handOutSession(slot, session, &javaValue)) {
    closeSession(session);
    return -1;
  }

  BorrowedBytes pinBytes(env, pin);
  if (!pinBytes.ok()) {
    closeSession(session);
    forgetSession(javaValue);
    return -1;
  }
  trace("\t User Login......\n");
  rv = callModule(&CK_FUNCTION_LIST::C_Login, session, CK_USER_TYPE{CKU_USER}, pinBytes.data(), pinBytes.length());
  pinBytes.release();
  if (rv != CKR_OK) {
    trace(" %s\n", rvName(rv));
    // The handle never reaches the caller, so nobody else could close it.
    closeSession(session);
    forgetSession(javaValue);
    return -1;
  }
  trace(" OK\n");
  return toJavaHandle(javaValue);
}

// static int logout(int unused, int session): 0 when the session was closed,
// -1 when closing failed; the logout's own result is not reported.
JNIEXPORT jint JNICALL Java_qorvex_Token_logout(JNIEnv*, jclass, jint, jint sessionHandle) {
  if (!moduleBound()) return -1;
  const CK_ULONG javaValue = fromJavaUnsigned(sessionHandle);
  const CK_SESSION_HANDLE session = moduleSession(javaValue);
  trace("\t User Logout......\n");
  CK_RV rv = callModule(&CK_FUNCTION_LIST::C_Logout, session);
  if (rv == CKR_OK) {
    trace(" OK\n");
  } else {
    trace("%s", rvName(rv));
  }
  trace("\t Closing session......\n");
  rv = callModule(&CK_FUNCTION_LIST::C_CloseSession, session);
  // Whatever the close answered, the caller is done with the session.
  forgetSession(javaValue);
  if (rv != CKR_OK) {
    trace(" %s\n", rvName(rv));
    return -1;
  }
  trace(" OK\n");
  return 0;
}
