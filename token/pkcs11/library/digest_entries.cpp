// The digest exports.
#include "digest.h"
#include "entry_template.h"

using namespace halvex;

extern "C" CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return templateA("C_DigestInit", "CI_DigestInit", [&] { return CI_DigestInit(hSession, pMechanism); });
}

extern "C" CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return templateA("C_Digest", "CI_Digest",
                   [&] { return CI_Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen); });
}

extern "C" CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return templateA("C_DigestUpdate", "CI_DigestUpdate",
                   [&] { return CI_DigestUpdate(hSession, pPart, ulPartLen); });
}

extern "C" CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  return templateA("C_DigestKey", "CI_DigestKey", [&] { return CI_DigestKey(hSession, hKey); });
}

extern "C" CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                               CK_ULONG_PTR pulDigestLen) {
  return templateA("C_DigestFinal", "CI_DigestFinal",
                   [&] { return CI_DigestFinal(hSession, pDigest, pulDigestLen); });
}
