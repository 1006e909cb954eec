// The rules every key object follows, whatever function reaches it: which
// values a guarded key never gives out, which attributes fix what an
// object is, and which functions a key's usage flags permit.
#pragma once

#include "attribute_list.h"

#include <optional>

namespace halvex {

// A value attribute that holds key material: CKA_VALUE (a secret key, an
// SM2/EC private scalar) and the private RSA numbers.
bool isKeyMaterial(CK_ATTRIBUTE_TYPE type);

// The object keeps its key material to itself: CKA_SENSITIVE true or
// CKA_EXTRACTABLE false. Decided on these flags alone, not on the class, so
// that no change of class or type lets a value out.
bool isGuardedKey(const ATTRIBUTE_LIST& object);

// True when C_GetAttributeValue must answer CKR_ATTRIBUTE_SENSITIVE.
bool hidesValue(const ATTRIBUTE_LIST& object, CK_ATTRIBUTE_TYPE type);

// CKA_CLASS and CKA_KEY_TYPE say what an object is and never change: a
// C_SetAttributeValue or C_CopyObject template that gives either with
// another value than the object's is CKR_ATTRIBUTE_READ_ONLY.
CK_RV checkFixedAttributes(const ATTRIBUTE_LIST& changes, const ATTRIBUTE_LIST& object);
// A generation template names the class and key type the function makes,
// or none: CKR_TEMPLATE_INCONSISTENT otherwise.
CK_RV checkNewKeyTemplate(const ATTRIBUTE_LIST& templ, CK_OBJECT_CLASS cls, CK_KEY_TYPE type);

// The value a key of class `cls` has for a usage flag it does not carry:
// true, but CKA_DERIVE of a public or private key false. Empty for other
// classes and types.
std::optional<bool> usageDefault(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type);
// Whether the key permits `usage`: its own flag, else the default above.
// Objects of other classes pass: the functions' class and type checks
// refuse them with their own results.
bool usagePermitted(const ATTRIBUTE_LIST& key, CK_ATTRIBUTE_TYPE usage);
// CKR_OK, or CKR_KEY_FUNCTION_NOT_PERMITTED when the key does not permit
// `usage`.
CK_RV checkKeyUsage(const ATTRIBUTE_LIST& key, CK_ATTRIBUTE_TYPE usage);

// What a private key kept on the card is, whatever a template said: always
// sensitive, never extractable (its value never leaves the card). Each
// flag replaces one of its type or is appended.
void setCardKeyFacts(ATTRIBUTE_LIST& privateKey);
// What a key generated here records of its making, whatever a template
// said: CKA_ALWAYS_SENSITIVE its CKA_SENSITIVE, CKA_NEVER_EXTRACTABLE the
// opposite of its CKA_EXTRACTABLE (true when absent), CKA_LOCAL true and
// CKA_KEY_GEN_MECHANISM the mechanism. A public key records the last two.
void setGeneratedKeyFacts(ATTRIBUTE_LIST& key, CK_MECHANISM_TYPE mechanism);

// The flags a container's private key has when nothing set them: private,
// signing for the signing pair, deciphering for the exchange pair, never
// deriving. Flags already present stay.
void addContainerKeyFlags(ATTRIBUTE_LIST& privateKey, bool signingPair);

// A change or copy that would let a key both wrap and decrypt, where it
// could not do both before, is CKR_ATTRIBUTE_READ_ONLY: otherwise a key
// could wrap a sensitive key first and be allowed to decrypt the blob after.
CK_RV checkWrapDecryptChange(const ATTRIBUTE_LIST& before, const ATTRIBUTE_LIST& after);

// C_WrapKey's rule: a sensitive key is wrapped only by a secret key that
// may wrap and may not decrypt (CKR_KEY_NOT_WRAPPABLE), since a key that
// does both would hand the wrapped value to the caller at the next
// C_Decrypt; a public key's blob would open with its private key.
CK_RV checkWrapping(const ATTRIBUTE_LIST& wrappingKey, const ATTRIBUTE_LIST& key);

}  // namespace halvex
