// Establishing a PC/SC context: USER, then SYSTEM, then TERMINAL.
#include "kiv_log.h"
#include "pcsc_context.h"

#include <iterator>

namespace pemberx {

// Tries the scopes in order and returns at the first success. When all three fail, the failure
// code of the TERMINAL attempt is returned, and each failure is logged only when traceScopes is
// set.
LONG EstablishContext(SCARDCONTEXT& context, bool traceScopes) {
  struct Scope {
    DWORD value;
    const char* failureLine;
  };
  static constexpr Scope kScopes[] = {
      {SCARD_SCOPE_USER, "SCardEstablishContext SCARD_SCOPE_USER rv"},
      {SCARD_SCOPE_SYSTEM, "SCardEstablishContext SCARD_SCOPE_SYSTEM rv"},
      {SCARD_SCOPE_TERMINAL, "SCardEstablishContext SCARD_SCOPE_TERMINAL rv"},
  };
  LONG rv = SCARD_F_INTERNAL_ERROR;
  for (const Scope& scope : kScopes) {
    rv = SCardEstablishContext(scope.value, nullptr, nullptr, &context);
    if (rv == SCARD_S_SUCCESS) return rv;
    if (traceScopes) KIV_LOG_DEBUG(scope.failureLine, static_cast<std::uint32_t>(rv));
  }
  return rv;
}

}  // namespace pemberx
