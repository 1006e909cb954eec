// What signing and verification share inside this layer: the mechanisms,
// the set-up of a context, the session lookup of the data calls, the
// value an SM2 signature covers and the collected data.
#pragma once

#include "operation_checks.h"

#include <array>
#include <span>

namespace halvex::signature {

bool isRsa(CK_MECHANISM_TYPE mechanism);  // the six RSA mechanisms
bool isSm2(CK_MECHANISM_TYPE mechanism);  // CKM_ECSM2, CKM_SM3_ECSM2, CKM_SHA256_ECSM2

// C_SignInit (kOpSign) or C_VerifyInit (kOpVerify).
CK_RV setUp(OperationKind kind, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
            CK_OBJECT_HANDLE hKey);

// The token and session of a data call.
CK_RV sessionOf(CK_SESSION_HANDLE hSession, TOKEN_STRUCT** token, SessionNode** session);

// Ends the operation with a logged failure.
CK_RV fail(Operation& op, const char* text, CK_RV rv);

// The modulus length k of an RSA operation's key.
uint32_t modulusLength(const SignContext& sign);
// The most data a signature of the mechanism takes as it is (CKM_RSA_PKCS:
// k - 11 bytes, the room in its block; CKM_ECSM2: 32).
size_t dataLimit(const OPERATION_CTX& ctx);

// Adds a part: collected data (CKM_RSA_PKCS up to `limit` bytes,
// CKM_ECSM2 up to 32), the host hash or the token's SM3.
CK_RV addPart(OPERATION_CTX& ctx, std::span<const uint8_t> part, size_t limit);

// The 32-byte value an SM2 signature covers, from the collected data or
// the running hash (after `last` is added).
CK_RV sm2Value(OPERATION_CTX& ctx, std::span<const uint8_t> last, std::array<uint8_t, 32>* value);

// The RSA input: CKM_RSA_PKCS the data itself, the others the DigestInfo
// of the running hash after `last` is added.
CK_RV rsaInput(OPERATION_CTX& ctx, std::span<const uint8_t> last, bool collected,
               std::vector<uint8_t>* input);

}  // namespace halvex::signature
