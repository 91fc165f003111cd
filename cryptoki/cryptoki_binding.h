// The binding to the Cryptoki module: the process-wide function list, module
// start-up, result names and trace points, and the object search that turns a
// key index into a key.
#pragma once

#ifdef _WIN32
// windows.h must come first: its CreateMutex macro would otherwise rename a
// member of the PKCS #11 C_INITIALIZE_ARGS record.
#include <windows.h>
#endif
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
// Windows modules are built with byte-packed records and a 32-bit CK_ULONG;
// any other layout would hand the module misplaced fields.
static_assert(sizeof(CK_ULONG) == 4, "CK_ULONG is 32 bits on Windows");
static_assert(sizeof(CK_ATTRIBUTE) == 16, "CK_ATTRIBUTE is packed");
static_assert(sizeof(CK_MECHANISM) == 16, "CK_MECHANISM is packed");
static_assert(sizeof(CK_INFO) == 72, "CK_INFO is packed");
static_assert(sizeof(CK_SLOT_INFO) == 104, "CK_SLOT_INFO is packed");
static_assert(sizeof(CK_TOKEN_INFO) == 160, "CK_TOKEN_INFO is packed");
#endif

// The module's function list, null until a C_GetFunctionList call wrote it.
// Every module call reads it afresh at the moment of the call.
extern CK_FUNCTION_LIST_PTR functionList;

// True once a C_Initialize of this process has answered CKR_OK or
// CKR_CRYPTOKI_ALREADY_INITIALIZED: the module is running, whatever a later
// start answers. Never cleared.
extern bool moduleStarted;

// The module every `initialize` loads; a bare name, so the platform's search
// rules for libraries apply.
extern const char moduleFileName[];

// The library's own result for a key index that names no key.
constexpr CK_RV noSuchKey = 0xFFFFFFFFUL;

// True once a module has handed out its function list.
inline bool moduleBound() { return functionList != nullptr; }

// Calls one entry of the function list. A module whose list has a hole gets
// CKR_FUNCTION_NOT_SUPPORTED instead of a jump through a null pointer.
template <typename Entry, typename... Args>
CK_RV callModule(Entry CK_FUNCTION_LIST::*entry, Args... args) {
  CK_FUNCTION_LIST_PTR list = functionList;
  if (list == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Entry function = list->*entry;
  if (function == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return function(args...);
}

// Loads the module, fetches its function list into `functionList` and calls
// C_Initialize. Returns CKR_FUNCTION_FAILED when the file cannot be loaded or
// lacks C_GetFunctionList.
CK_RV loadModule(const char* fileName);

// Everything `initialize` does: loads the module and, on success, prints the
// module's self-description. Returns the result of loadModule.
CK_RV initializeModule();

// Prints the seven-line report of the module's CK_INFO to standard output.
void printLibraryInfo(CK_INFO info);

// The name of a result: a fixed text for the few well-known values, otherwise
// "Error code=<hex>" in a shared buffer that the next call overwrites.
const char* rvName(CK_RV rv);

// A result, slot ID or handle as the signed 32-bit number that diagnostics print.
inline int signed32(CK_ULONG value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// A trace point. It marks a step but writes nothing; its arguments are still
// evaluated by the caller.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void trace(const char* /*format*/, ...) {}

// A line of the library's own on standard output, flushed at once so that it
// keeps its place among the Java side's output.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void printLine(const char* format, ...);

// Object search: collects up to *count handles (one per C_FindObjects call)
// matching the template, always ending the search. Returns the result of
// C_FindObjectsFinal; *count becomes the number of handles stored.
CK_RV findObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG attributeCount,
                  CK_OBJECT_HANDLE_PTR handles, CK_ULONG_PTR count);

// Searches the RSA keys of one class (CKO_PRIVATE_KEY or CKO_PUBLIC_KEY).
CK_RV findRsaKeys(CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass, CK_OBJECT_HANDLE_PTR handles,
                  CK_ULONG_PTR count);

// Room for the handles of one search.
constexpr CK_ULONG searchCapacity = 20;

// Picks the RSA key of the class at a zero-based index in the module's search
// order, with a fresh search. Returns noSuchKey when the index is not below the
// number of keys found.
CK_RV selectRsaKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass, CK_ULONG index,
                   CK_OBJECT_HANDLE_PTR key);

// Reads the CKA_ID of the RSA public key at `index` into `id`, which holds
// `capacity` bytes, and its length into *idLength. Returns 0, the module's
// result, noSuchKey, CKR_BUFFER_TOO_SMALL for an ID longer than the buffer, or
// CKR_HOST_MEMORY.
CK_RV getKeyId(CK_SESSION_HANDLE session, CK_BYTE_PTR id, CK_ULONG capacity, CK_ULONG_PTR idLength,
               CK_ULONG index);
