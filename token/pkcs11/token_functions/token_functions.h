// The token-level entry functions: token information, the mechanism list,
// initialising a token and its user PIN, changing the user PIN, random
// bytes and seeding them.
#pragma once

#include "login.h"

namespace halvex {

CK_RV CI_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
CK_RV CI_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                          CK_ULONG_PTR pulCount);
CK_RV CI_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
CK_RV CI_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                   CK_UTF8CHAR_PTR pLabel);
CK_RV CI_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV CI_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
CK_RV CI_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen);
// The software token mixes the seed into its generator; a USB token's
// random bytes come from its card, which takes no seed:
// CKR_RANDOM_SEED_NOT_SUPPORTED.
CK_RV CI_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen);

// Random bytes asked of the card in parts of at most this many.
inline constexpr CK_ULONG kRandomChunk = 128;

}  // namespace halvex
