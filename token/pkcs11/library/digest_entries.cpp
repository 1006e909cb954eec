// The digest exports.
#include "digest.h"
#include "entry_template.h"

using namespace halvex;

// The session handle is looked up before CI_DigestInit runs, so a handle that names no open
// session answers CKR_SESSION_HANDLE_INVALID even when pMechanism is null.
extern "C" CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return sessionTemplate("C_DigestInit", "CI_DigestInit", hSession, [&] { return CI_DigestInit(hSession, pMechanism); });
}

extern "C" CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  // The lambda captures by reference and runs before sessionTemplate returns, under the library
  // lock. The caller's buffers are therefore only used during this call.
  return sessionTemplate("C_Digest", "CI_Digest", hSession,
                   [&] { return CI_Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen); });
}

// A failing update during a card removal reports CKR_DEVICE_REMOVED, not CI_DigestUpdate's own
// code; a successful one stays CKR_OK.
extern "C" CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return sessionTemplate("C_DigestUpdate", "CI_DigestUpdate", hSession,
                   [&] { return CI_DigestUpdate(hSession, pPart, ulPartLen); });
}

extern "C" CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  return sessionTemplate("C_DigestKey", "CI_DigestKey", hSession, [&] { return CI_DigestKey(hSession, hKey); });
}

extern "C" CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                               CK_ULONG_PTR pulDigestLen) {
  // Both pointers go to CI_DigestFinal unchanged; the template neither reads nor checks them.
  return sessionTemplate("C_DigestFinal", "CI_DigestFinal", hSession,
                   [&] { return CI_DigestFinal(hSession, pDigest, pulDigestLen); });
}
