// The mechanism table every token record carries: fixed rows, of which the
// ones listed for the token's kind (the mechanisms the module runs on it)
// answer C_GetMechanismList and C_GetMechanismInfo, and are the only ones
// the token's functions take.
#pragma once

#include "pkcs11/pkcs11.h"

#include <cstdint>
#include <span>
#include <vector>

namespace halvex {

struct MechanismRow {
  CK_MECHANISM mechanism;  // type; no parameter
  CK_MECHANISM_INFO info;
  uint8_t listed;  // 1: reported
  // What ulMinKeySize and ulMaxKeySize count: 1 bits, 8 bytes, 0 nothing
  // (digests; RC2's ciphers, whose range is of effective bits).
  uint8_t bitsPerUnit;
};

struct MECHANISM_LIST {
  std::vector<MechanismRow> rows;
  uint32_t rowCount = 0;     // kMechanismRows once built
  uint32_t listedCount = 0;  // the rows listed for the token
};

inline constexpr uint32_t kMechanismRows = 161;

// Which tokens run a mechanism: the software token (host cryptography
// only) and the USB tokens (their card's SM1, SM4, SM2 and SM3 besides).
enum TokenKind : uint8_t { kSoftTokenKind = 1, kUsbTokenKind = 2 };

// The rows of a token of that kind, in table order.
std::vector<MechanismRow> mechanismRows(TokenKind kind);

CK_RV CII_InitMechanism(MECHANISM_LIST* list, TokenKind kind);
CK_RV CII_FreeMechanismList(MECHANISM_LIST* list);

// The types of the listed rows, in table order.
std::vector<CK_MECHANISM_TYPE> listedMechanismTypes(const MECHANISM_LIST& list);
// The first listed row of that type, or null.
const MechanismRow* findListedMechanism(const MECHANISM_LIST& list, CK_MECHANISM_TYPE type);
// The rule of every function that takes a mechanism: CKR_OK when the token
// lists it for that use (CKF_ENCRYPT, CKF_SIGN, CKF_WRAP, ...), else
// CKR_MECHANISM_INVALID.
CK_RV checkMechanismUse(const MECHANISM_LIST& list, CK_MECHANISM_TYPE type, CK_FLAGS use);
// Whether a key of `bits` bits is within the listed row's key sizes: the
// rule of the functions that generate or use keys of variable size, so that
// C_GetMechanismInfo states what they take. False for a row that is not
// listed or whose sizes are of no key.
bool keySizeListed(const MECHANISM_LIST& list, CK_MECHANISM_TYPE type, CK_ULONG bits);

}  // namespace halvex
