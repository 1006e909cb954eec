// The cipher steps of encryption and decryption, shared by the session
// operations and the one-shot cipher of key wrapping: the set-up of a
// context for a mechanism and key object, and its one-part, update and
// final steps. RC2, RC4, DES and triple DES run in software; RSA in
// software or with a container's key pair; SM1, SM4 and SM2 on the token.
#pragma once

#include "operation_checks.h"

#include <span>

namespace halvex {

// Allocates and sets up a context for `mechanism` with `key` on `token`:
// CKR_MECHANISM_INVALID for a mechanism neither direction runs (the AES
// ones among them), CKR_KEY_TYPE_INCONSISTENT for a key of the wrong class
// or type, the set-up's own result otherwise.
CK_RV setUpCipher(TOKEN_STRUCT& token, const ObjectNode& key, const CK_MECHANISM& mechanism,
                  bool encrypt, OperationCtxPtr* out);

// The steps. `out` NULL asks for the length (*outLength receives it and
// nothing changes); otherwise *outLength is the capacity and receives the
// length written.
CK_RV cipherOnePart(OPERATION_CTX& ctx, bool encrypt, std::span<const uint8_t> input,
                    CK_BYTE_PTR out, CK_ULONG_PTR outLength);
CK_RV cipherUpdate(OPERATION_CTX& ctx, bool encrypt, std::span<const uint8_t> input,
                   CK_BYTE_PTR out, CK_ULONG_PTR outLength);
CK_RV cipherFinal(OPERATION_CTX& ctx, bool encrypt, CK_BYTE_PTR out, CK_ULONG_PTR outLength);

}  // namespace halvex
