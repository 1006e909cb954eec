// The signing and verification exports.
#include "entry_template.h"
#include "sign.h"

using namespace halvex;

extern "C" CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                            CK_OBJECT_HANDLE hKey) {
  // The session lookup runs before CI_SignInit sees the mechanism or key. A closed or unknown
  // handle answers CKR_SESSION_HANDLE_INVALID first.
  return sessionTemplate("C_SignInit", "CI_SignInit", hSession, [&] { return CI_SignInit(hSession, pMechanism, hKey); });
}

extern "C" CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                        CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  // The data and the signature buffer go to CI_Sign as given. Length handling is CI_Sign's; the
  // template only remaps failures after a card removal.
  return sessionTemplate("C_Sign", "CI_Sign", hSession,
                   [&] { return CI_Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

extern "C" CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  // Each part is passed on under the library lock, so one session's update cannot interleave with
  // another library call.
  return sessionTemplate("C_SignUpdate", "CI_SignUpdate", hSession,
                   [&] { return CI_SignUpdate(hSession, pPart, ulPartLen); });
}

extern "C" CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                             CK_ULONG_PTR pulSignatureLen) {
  // A failure while a removed card is dropped answers CKR_DEVICE_REMOVED instead of CI_SignFinal's
  // code.
  return sessionTemplate("C_SignFinal", "CI_SignFinal", hSession,
                   [&] { return CI_SignFinal(hSession, pSignature, pulSignatureLen); });
}

extern "C" CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hKey) {
  // Verification mirrors signing: it starts from the same session lookup and locking as
  // C_SignInit.
  return sessionTemplate("C_VerifyInit", "CI_VerifyInit", hSession,
                   [&] { return CI_VerifyInit(hSession, pMechanism, hKey); });
}

extern "C" CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  // The signature is input here, passed with its length by value, unlike the output length pointer
  // of C_Sign.
  return sessionTemplate("C_Verify", "CI_Verify", hSession,
                   [&] { return CI_Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen); });
}

extern "C" CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return sessionTemplate("C_VerifyUpdate", "CI_VerifyUpdate", hSession,
                   [&] { return CI_VerifyUpdate(hSession, pPart, ulPartLen); });
}

extern "C" CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                               CK_ULONG ulSignatureLen) {
  // If the card refuses a login during the call, a failure here is passed through
  // loginRefusedByCard, as in every templated export.
  return sessionTemplate("C_VerifyFinal", "CI_VerifyFinal", hSession,
                   [&] { return CI_VerifyFinal(hSession, pSignature, ulSignatureLen); });
}
