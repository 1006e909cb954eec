// Encryption and decryption: C_EncryptInit to C_EncryptFinal and
// C_DecryptInit to C_DecryptFinal on the session's operation slots, and
// the one-shot cipher that key wrapping uses outside them.
#pragma once

#include "sessions.h"

#include <span>

namespace halvex {

CK_RV CI_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV CI_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
CK_RV CI_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
CK_RV CI_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                      CK_ULONG_PTR pulLastEncryptedPartLen);

CK_RV CI_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV CI_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                 CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
CK_RV CI_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
CK_RV CI_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen);

// Enciphers (direction 0) or deciphers (direction 1) `input` in one call
// with `key` and the mechanism, in a context of its own: the session's
// operations are untouched. The wrapping keys: a secret key with
// CKA_VALUE, or a public or private key naming its container (taken from
// its attributes on the software token); anything else is
// CKR_WRAPPING_KEY_TYPE_INCONSISTENT. The mechanisms: CKM_RSA_PKCS,
// CKM_RSA_X_509, CKM_RC2_ECB, CKM_RC4, the DES, triple-DES, SM1 and SM4
// ones; others CKR_MECHANISM_INVALID. `out` NULL asks for the length.
CK_RV CIII_EncryptWrapKey(TOKEN_STRUCT& token, const ObjectNode& key, const CK_MECHANISM& mechanism,
                          std::span<const uint8_t> input, CK_BYTE_PTR out, CK_ULONG_PTR outLength,
                          int direction);

}  // namespace halvex
