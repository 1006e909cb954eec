// The checks and rules the cryptographic operations share: finding the
// token and session of a call, the key object and its class and type, the
// key's path (the container it names, or software), the container's key
// pair, opening a key's container, the caller's output buffer, and the
// mapping of token results to PKCS#11 results.
#pragma once

#include "device_layer.h"
#include "key_conversion.h"
#include "operation_context.h"
#include "sessions.h"

#include <span>
#include <string>

namespace halvex {

// The token of the session handle: the session lookup's code for a handle
// that names no open session.
CK_RV tokenOfSession(CK_SESSION_HANDLE hSession, TOKEN_STRUCT** token);
// The token's device for token ids 1 to 4, else null.
DEVHANDLE deviceOf(const TOKEN_STRUCT& token);

// The key object of a handle in either list of the token; a handle that
// names no object answers `missing` (the code of the function's key).
CK_RV findKeyObject(TOKEN_STRUCT& token, CK_OBJECT_HANDLE hKey, ObjectNode** key,
                    CK_RV missing = CKR_KEY_HANDLE_INVALID);

// The key's CKA_CLASS; CKR_KEY_TYPE_INCONSISTENT when missing.
CK_RV keyClassOf(const ATTRIBUTE_LIST& key, CK_OBJECT_CLASS* cls);
// CKR_OK when CKA_KEY_TYPE is `expected`, else CKR_KEY_TYPE_INCONSISTENT
// (an RSA mechanism with an SM2 key, or the reverse).
CK_RV checkKeyType(const ATTRIBUTE_LIST& key, CK_KEY_TYPE expected);

// The container a key names: copies a non-empty VORN_SELF_NAME into the
// context's container name (true), leaves it empty (false) when absent or
// empty. A name over 255 bytes is CKR_KEY_HANDLE_INVALID.
CK_RV takeContainerName(const ATTRIBUTE_LIST& key, KeyContext& context, bool* named);
// The container key pair a key object stands for: a private key the
// signing pair when CKA_SIGN is set; a public key the signing pair unless
// it only encrypts (CKA_ENCRYPT set, CKA_VERIFY not).
bool usesSigningPair(const ATTRIBUTE_LIST& key, CK_OBJECT_CLASS cls);
// The SKF key spec of a pair: 1 signing, 0 exchange.
inline uint32_t keySpecOf(bool signingPair) { return signingPair ? 1 : 0; }

// Opens an existing container for a key: no device (software token) or a
// missing container is CKR_KEY_HANDLE_INVALID (only key generation makes
// containers), SAR_USER_NOT_LOGGED_IN CKR_USER_NOT_LOGGED_IN, anything else
// CKR_DEVICE_ERROR.
CK_RV openKeyContainer(DEVHANDLE device, const KeyContext& key, ContainerHandle* container);
// The key's container among those the operation's session keeps open
// (opened on first use, never created); errors as openKeyContainer.
CK_RV sessionKeyContainer(OPERATION_CTX& ctx, const KeyContext& key, HCONTAINER* container);
// The container's name of the key.
std::string containerNameOf(const KeyContext& key);
// Maps an SKF result of opening a key's container.
CK_RV containerOpenFailure(uint32_t rc);

// A token result as a PKCS#11 result: CKR_OK or CKR_DEVICE_ERROR, so that
// no raw SKF code leaves the module.
inline CK_RV deviceResult(uint32_t skf) { return skf == SAR_OK ? CKR_OK : CKR_DEVICE_ERROR; }

// The caller's output: a NULL buffer asks for the length (kLengthOnly, the
// length stored); a stated length below `needed` is CKR_BUFFER_TOO_SMALL
// with the length stored; otherwise CKR_OK.
inline constexpr CK_RV kLengthOnly = ~CK_RV{0};
CK_RV checkOutput(CK_BYTE_PTR out, CK_ULONG_PTR outLength, CK_ULONG needed);

// Bytes of a caller's input; NULL with length 0 is an empty input.
inline std::span<const uint8_t> input(CK_BYTE_PTR data, CK_ULONG length) {
  if (data == nullptr) return {};
  return std::span<const uint8_t>(data, length);
}

}  // namespace halvex
