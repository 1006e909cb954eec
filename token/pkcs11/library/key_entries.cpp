// The exports of key generation, wrapping and derivation.
#include "entry_template.h"
#include "key_derivation.h"
#include "key_generation.h"
#include "key_wrapping.h"

using namespace halvex;

extern "C" CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                               CK_OBJECT_HANDLE_PTR phKey) {
  // The session handle is checked before CI_GenerateKey sees the mechanism or the template. A bad
  // handle wins over any bad key argument.
  return sessionTemplate("C_GenerateKey", "CI_GenerateKey", hSession,
                   [&] { return CI_GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey); });
}

extern "C" CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                   CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                   CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey,
                                   CK_OBJECT_HANDLE_PTR phPrivateKey) {
  // Runs under the library lock with the session in call set by the lookup. A card removal during
  // the call makes any failure here report CKR_DEVICE_REMOVED.
  return sessionTemplate("C_GenerateKeyPair", "CI_GenerateKeyPair", hSession, [&] {
    // The eight arguments go to CI_GenerateKeyPair in their export order: the public template and
    // count first, then the private ones, then the two output handles.
    return CI_GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                              pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                              phPrivateKey);
  });
}

extern "C" CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  // hBaseKey is not checked by the template; only the session handle is looked up before
  // CI_DeriveKey runs.
  return sessionTemplate("C_DeriveKey", "CI_DeriveKey", hSession, [&] {
    return CI_DeriveKey(hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey);
  });
}

extern "C" CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                           CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  // Length queries and buffer sizing are left to CI_WrapKey; the template passes both output
  // pointers through untouched.
  return sessionTemplate("C_WrapKey", "CI_WrapKey", hSession, [&] {
    return CI_WrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
  });
}

extern "C" CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                             CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                             CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  // A success from CI_UnwrapKey stays CKR_OK even if a removal or re-initialisation was seen
  // during the call. Only failures are remapped to CKR_DEVICE_REMOVED.
  return sessionTemplate("C_UnwrapKey", "CI_UnwrapKey", hSession, [&] {
    return CI_UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                        pTemplate, ulAttributeCount, phKey);
  });
}
