// Names of Cryptoki results for diagnostics.
#include <cstdint>
#include <cstdio>

#include "cryptoki/cryptoki_binding.h"

namespace {

struct NamedResult {
  CK_RV value;
  const char* name;
};

#define KELVANE_NAMED(rv) {rv, #rv}
constexpr NamedResult namedResults[] = {
    KELVANE_NAMED(CKR_OK),
    KELVANE_NAMED(CKR_CANCEL),
    KELVANE_NAMED(CKR_SLOT_ID_INVALID),
    KELVANE_NAMED(CKR_FUNCTION_NOT_SUPPORTED),
    KELVANE_NAMED(CKR_MECHANISM_INVALID),
    KELVANE_NAMED(CKR_SESSION_HANDLE_INVALID),
    KELVANE_NAMED(CKR_SIGNATURE_INVALID),
};
#undef KELVANE_NAMED

// Shared by every call that formats a result without a fixed name.
char resultText[40];

}  // namespace

const char* rvName(CK_RV rv) {
  for (const NamedResult& named : namedResults) {
    if (named.value == rv) return named.name;
  }
  // Results are 32-bit values in Cryptoki; where CK_RV is wider only the low
  // 32 bits are printed, so every platform prints the same text.
  std::snprintf(resultText, sizeof resultText, "Error code=%x", static_cast<unsigned>(static_cast<uint32_t>(rv)));
  return resultText;
}
