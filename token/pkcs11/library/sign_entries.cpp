// The signing and verification exports.
#include "entry_template.h"
#include "sign.h"

using namespace halvex;

extern "C" CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey) {
  return templateA("C_SignInit", "CI_SignInit", [&] { return CI_SignInit(hSession, pMechanism, hKey); });
}

extern "C" CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return templateA("C_Sign", "CI_Sign",
                   [&] { return CI_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

extern "C" CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return templateA("C_SignUpdate", "CI_SignUpdate",
                   [&] { return CI_SignUpdate(hSession, pPart, ulPartLen); });
}

extern "C" CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG_PTR pulSignatureLen) {
  return templateA("C_SignFinal", "CI_SignFinal",
                   [&] { return CI_SignFinal(hSession, pSignature, pulSignatureLen); });
}

extern "C" CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
  return templateA("C_VerifyInit", "CI_VerifyInit",
                   [&] { return CI_VerifyInit(hSession, pMechanism, hKey); });
}

extern "C" CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return templateA("C_Verify", "CI_Verify",
                   [&] { return CI_Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen); });
}

extern "C" CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return templateA("C_VerifyUpdate", "CI_VerifyUpdate",
                   [&] { return CI_VerifyUpdate(hSession, pPart, ulPartLen); });
}

extern "C" CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                               CK_ULONG ulSignatureLen) {
  return templateA("C_VerifyFinal", "CI_VerifyFinal",
                   [&] { return CI_VerifyFinal(hSession, pSignature, ulSignatureLen); });
}
