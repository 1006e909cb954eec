// Key generation: secret keys from random bytes, RSA and SM2 key pairs (in
// a token container, by the token for the host, or in software on the
// software token), the default attributes of every generated or derived
// secret key, and the filing of new objects shared with unwrapping and
// derivation.
#pragma once

#include "sessions.h"

#include <string>
#include <vector>

namespace halvex {

// Vendor key types of the SM1 and SM4 keys, and the secret key types only
// named by the defaults.
inline constexpr CK_KEY_TYPE CKK_SM1 = 0x80000101UL;
inline constexpr CK_KEY_TYPE CKK_SM4 = 0x80000401UL;
inline constexpr CK_KEY_TYPE CKK_RC5 = 0x19UL;
inline constexpr CK_KEY_TYPE CKK_IDEA = 0x1AUL;
inline constexpr size_t kMaxContainerName = 255;
inline constexpr size_t kMaxSecretKeyLength = 256;

CK_RV CI_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
CK_RV CI_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                         CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey);

// The container of a token key pair: the public template's CKA_LABEL, else
// the private one's, else a random name; the sign flag from the private
// template's CKA_SIGN. A label above 255 bytes is CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV CIII_GetKeyName(const CK_ATTRIBUTE* pubTemplate, CK_ULONG pubCount,
                      const CK_ATTRIBUTE* priTemplate, CK_ULONG priCount, std::string* name,
                      bool* sign);

// Adds CKA_CLASS (secret key), CKA_KEY_TYPE (the mechanism's) and CKA_LOCAL
// where the object lacks them; CKR_MECHANISM_INVALID when the key type is
// needed and the mechanism has none.
CK_RV CIII_AddSecretKeyAttribute(ATTRIBUTE_LIST& object, CK_MECHANISM_TYPE mechanism);

// The key type a mechanism gives its secret keys; false when it has none.
bool secretKeyTypeOf(CK_MECHANISM_TYPE mechanism, CK_KEY_TYPE* type);

// A number attribute in the stored form (4 bytes little-endian).
Attribute ulongAttribute(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
// A stored 4-byte number; false when absent or of another size.
bool storedUlong(const ATTRIBUTE_LIST& list, CK_ATTRIBUTE_TYPE type, CK_ULONG* out);

// A new node for the session: a fresh handle, the creating session, and
// the private and token bytes of its attributes.
ObjectNode newObjectNode(TOKEN_STRUCT& token, CK_SESSION_HANDLE hSession, ATTRIBUTE_LIST attributes);
// Files new objects: token objects into the token-object list (the store
// rewritten once), the others into the session-object list. When the store
// cannot be written every one of them is removed again and the write's
// failure returned.
CK_RV fileNewObjects(TOKEN_STRUCT& token, std::vector<ObjectNode> nodes);

}  // namespace halvex
