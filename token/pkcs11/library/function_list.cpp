// C_GetFunctionList and the entry points not offered: the function
// list is one constant (version 2.0), every entry the exported function.
#include "halvex_log.h"
#include "life_cycle.h"

#include <cstring>

namespace halvex {
namespace {
constexpr char kLogFile[] = "entry";

// The checks every entry makes before its work.
CK_RV refuse(const char* name, CK_RV answer) {
  if (!isInitialized()) {
    HLOG_ERROR("--------->Halvex not Initialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  CII_LogWrite(kLogFile, name, kLogDebug, __LINE__, static_cast<uint32_t>(answer), nullptr, 0);
  return answer;
}
}  // namespace
}  // namespace halvex

using halvex::refuse;

// Recovery and dual-function operations are not offered; functions are not
// run in parallel.
#define HALVEX_UNSUPPORTED(name, params) \
  extern "C" CK_RV name params { return refuse(#name, CKR_FUNCTION_NOT_SUPPORTED); }
#define HALVEX_NOT_PARALLEL(name, params) \
  extern "C" CK_RV name params { return refuse(#name, CKR_FUNCTION_NOT_PARALLEL); }

HALVEX_UNSUPPORTED(C_SignRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
HALVEX_UNSUPPORTED(C_SignRecover, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
HALVEX_UNSUPPORTED(C_VerifyRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
HALVEX_UNSUPPORTED(C_VerifyRecover, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
HALVEX_UNSUPPORTED(C_DigestEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
HALVEX_UNSUPPORTED(C_DecryptDigestUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
HALVEX_UNSUPPORTED(C_SignEncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
HALVEX_UNSUPPORTED(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
HALVEX_NOT_PARALLEL(C_GetFunctionStatus, (CK_SESSION_HANDLE))
HALVEX_NOT_PARALLEL(C_CancelFunction, (CK_SESSION_HANDLE))

namespace {
#define HALVEX_LIST_ENTRY(name, params) name,
// Version 2.0; never changed by the reset of C_Initialize and C_Finalize.
constexpr CK_FUNCTION_LIST kFunctionList = {{2, 0}, CK_FUNCTIONS(HALVEX_LIST_ENTRY)};
#undef HALVEX_LIST_ENTRY
}  // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  using namespace halvex;
  HLOG_DEBUG("int C_GetFunctionList()", 0);
  HLOG_DEBUG("{===>C_GetFunctionList starting", 0);
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&kFunctionList);
  HLOG_DEBUG("}===>C_GetFunctionList complete", 0);
  return CKR_OK;
}

// The module's own version text, 13 characters without a terminator. Works
// before C_Initialize, without the lock.
extern "C" CK_API CK_RV C_GetPkcs11Version(CK_BYTE_PTR pVersion, CK_ULONG_PTR pulLen) {
  using namespace halvex;
  static constexpr char kVersion[] = "1.00.000.0000";
  constexpr CK_ULONG kLength = sizeof(kVersion) - 1;
  HLOG_DEBUG("C_GetPkcs11Version begin......", 0);
  if (pulLen == nullptr) return CKR_ARGUMENTS_BAD;
  if (pVersion == nullptr) {
    *pulLen = kLength;
    return CKR_OK;
  }
  if (*pulLen < kLength) {
    HLOG_ERROR("outbuffer length", 0);
    *pulLen = kLength;  // the length the caller needs
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(pVersion, kVersion, kLength);
  *pulLen = kLength;
  HLOG_DEBUG("C_GetPkcs11Version complete......", 0);
  return CKR_OK;
}
