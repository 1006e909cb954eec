// The exports of encryption and decryption.
#include "encryption.h"
#include "entry_template.h"

using namespace halvex;

// Each export passes sessionTemplate its own name, the name of the CI_ routine it wraps, the
// session handle, and a lambda that captures the arguments by reference. Those references stay
// valid while the export runs.
extern "C" CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  return sessionTemplate("C_EncryptInit", "CI_EncryptInit", hSession,
                   [&] { return CI_EncryptInit(hSession, pMechanism, hKey); });
}

// The lambda forwards the caller's pointers unchanged; the output and its length pointer are
// handled inside CI_Encrypt.
extern "C" CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  return sessionTemplate("C_Encrypt", "CI_Encrypt", hSession, [&] {
    return CI_Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
  });
}

// Multi-part encryption follows the same pattern; the CI_ routines keep the operation's state
// between calls.
extern "C" CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                 CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return sessionTemplate("C_EncryptUpdate", "CI_EncryptUpdate", hSession, [&] {
    return CI_EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  });
}

extern "C" CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                CK_ULONG_PTR pulLastEncryptedPartLen) {
  return sessionTemplate("C_EncryptFinal", "CI_EncryptFinal", hSession, [&] {
    return CI_EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
  });
}

// Decryption mirrors encryption, one export per CI_ routine.
extern "C" CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  return sessionTemplate("C_DecryptInit", "CI_DecryptInit", hSession,
                   [&] { return CI_DecryptInit(hSession, pMechanism, hKey); });
}

// This forwards the caller's buffers and length pointer to CI_Decrypt as given.
extern "C" CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                           CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return sessionTemplate("C_Decrypt", "CI_Decrypt", hSession, [&] {
    return CI_Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
  });
}

extern "C" CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                 CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                 CK_ULONG_PTR pulPartLen) {
  return sessionTemplate("C_DecryptUpdate", "CI_DecryptUpdate", hSession, [&] {
    return CI_DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  });
}

// The final decryption part also goes through sessionTemplate with its own pair of names.
extern "C" CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                CK_ULONG_PTR pulLastPartLen) {
  return sessionTemplate("C_DecryptFinal", "CI_DecryptFinal", hSession,
                   [&] { return CI_DecryptFinal(hSession, pLastPart, pulLastPartLen); });
}
