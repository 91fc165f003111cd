// Object search and key selection: Java names keys by their index in the
// module's search order, never by handle.
#include <cstring>
#include <memory>
#include <new>

#include "cryptoki/cryptoki_binding.h"

CK_RV findObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG attributeCount,
                  CK_OBJECT_HANDLE_PTR handles, CK_ULONG_PTR count) {
  const CK_ULONG capacity = *count;
  CK_ULONG stored = 0;
  // A refused start is not examined: the module then fails the first
  // C_FindObjects, and nothing is found.
  callModule(&CK_FUNCTION_LIST::C_FindObjectsInit, session, templ, attributeCount);
  // One handle per call: the module's order is the key index, and no more
  // than the caller has room for is ever fetched.
  while (stored < capacity) {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    CK_RV rv = callModule(&CK_FUNCTION_LIST::C_FindObjects, session, &handle, CK_ULONG{1}, &found);
    if (rv != CKR_OK || found == 0) break;
    handles[stored++] = handle;
  }
  // Ended on every path, also after a refused start or a failed fetch.
  CK_RV rv = callModule(&CK_FUNCTION_LIST::C_FindObjectsFinal, session);
  *count = stored;
  return rv;
}

CK_RV findRsaKeys(CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass, CK_OBJECT_HANDLE_PTR handles,
                  CK_ULONG_PTR count) {
  CK_KEY_TYPE keyType = CKK_RSA;
  CK_ATTRIBUTE keyTemplate[] = {
      {CKA_CLASS, &keyClass, sizeof keyClass},
      {CKA_KEY_TYPE, &keyType, sizeof keyType},
  };
  return findObjects(session, keyTemplate, 2, handles, count);
}

CK_RV selectRsaKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass, CK_ULONG index,
                   CK_OBJECT_HANDLE_PTR key) {
  // A fresh search each time: handles die with a logout, so no result may
  // outlive the call that found it.
  CK_OBJECT_HANDLE handles[searchCapacity];
  CK_ULONG count = searchCapacity;
  findRsaKeys(session, keyClass, handles, &count);
  if (index >= count) return noSuchKey;
  *key = handles[index];
  return CKR_OK;
}

CK_RV getKeyId(CK_SESSION_HANDLE session, CK_BYTE_PTR id, CK_ULONG capacity, CK_ULONG_PTR idLength,
               CK_ULONG index) {
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  if (selectRsaKey(session, CKO_PUBLIC_KEY, index, &key) != CKR_OK) return noSuchKey;

  CK_ATTRIBUTE idAttribute = {CKA_ID, NULL_PTR, 0};
  CK_RV rv = callModule(&CK_FUNCTION_LIST::C_GetAttributeValue, session, key, &idAttribute, CK_ULONG{1});
  if (rv != CKR_OK) {
    printLine(" %s\n", rvName(rv));
    return rv;
  }
  const CK_ULONG length = idAttribute.ulValueLen;
  if (length > capacity) return CKR_BUFFER_TOO_SMALL;

  std::unique_ptr<CK_BYTE[]> scratch(new (std::nothrow) CK_BYTE[length == 0 ? 1 : length]);
  if (!scratch) return CKR_HOST_MEMORY;
  idAttribute.pValue = scratch.get();
  rv = callModule(&CK_FUNCTION_LIST::C_GetAttributeValue, session, key, &idAttribute, CK_ULONG{1});
  if (rv != CKR_OK) {
    printLine(" %s\n", rvName(rv));
    return rv;
  }
  // A module that claims to have written more than it was given room for is
  // not believed.
  if (idAttribute.ulValueLen > length) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(id, scratch.get(), idAttribute.ulValueLen);
  *idLength = idAttribute.ulValueLen;
  return CKR_OK;
}
