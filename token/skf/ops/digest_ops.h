// The digest and MAC operations behind their exports. The card hashes and
// computes MACs; these functions frame the calls.
//
// Pointer arguments must be given (SAR_INVALIDPARAMERR otherwise; input
// data may be NULL only with a length of 0); an input beyond its command
// buffer is SAR_INDATALENERR. Nothing is sent for a refused argument.
//
// The card has one digest context, shared by every connection to its
// token. A hash handle owns it from its init until its final or a newer
// init on the same token through any connection: the newer init takes it
// over, and the older handle's digest, update and final are then
// SAR_HASHOBJERR without a command, so two hashes never mix their data.
#pragma once

#include "handles.h"

#include <cstdint>
#include <optional>

namespace pemberx {

// Digest init data: 72 bytes and the ID (512-byte buffer).
inline constexpr std::uint32_t kMaxDigestIdLen = 440;
inline constexpr std::uint32_t kMaxDigestDataLen = 4096;
// MAC data after the KeyRef.
inline constexpr std::uint32_t kMaxMacDataLen = 4090;

// A digest identifier's card code and digest length.
struct DigestAlgorithm {
  std::uint32_t algId;
  std::uint8_t cardCode;
  std::uint32_t digestLen;
};
// Nothing for an identifier without a card code (only SM3, SHA-1, SHA-256).
std::optional<DigestAlgorithm> FindDigestAlgorithm(std::uint32_t algId);
// The MAC length of a key's identifier; 0 when it has none.
std::uint32_t MacLength(std::uint32_t algId);

}  // namespace pemberx

// Starts a digest: SM3 (1), SHA-1 (2) or SHA-256 (4), else
// SAR_ALG_NOT_SUPPORT. For SM3 with the 132-byte ECCPUBLICKEYBLOB pPubKey
// the card first hashes the Z value of the key and the ID (at most 440
// bytes); otherwise pPubKey, pbID and ulIDLen are not read. The hash handle
// into *phHash; it owns the card's digest context from now on.
std::uint32_t Kiv_DigestInit(KivDevice& device, std::uint32_t ulAlgID, const std::uint8_t* pPubKey,
                             const std::uint8_t* pbID, std::uint32_t ulIDLen, KivHash** phHash);
std::uint32_t Kiv_DigestUpdate(KivHash& hash, const std::uint8_t* pbData, std::uint32_t ulDataLen);
// The digest of everything hashed and the data; the handle stays
// initialised (what it does afterwards is the card's).
std::uint32_t Kiv_Digest(KivHash& hash, const std::uint8_t* pbData, std::uint32_t ulDataLen,
                         std::uint8_t* pbHashData, std::uint32_t* pulHashLen);
// The digest and its length; ends the hash. pbHashData NULL: only the
// length, nothing sent, the hash stays open.
std::uint32_t Kiv_DigestFinal(KivHash& hash, std::uint8_t* pbHashData, std::uint32_t* pulHashLen);

// Starts a MAC with the key and the 44-byte BLOCKCIPHERPARAM; keys whose
// identifier has no MAC length are SAR_ALG_NOT_SUPPORT. The MAC handle
// (a copy of the key's device, identifier and KeyRef) into *phMac.
std::uint32_t Kiv_MacInit(KivSessionKey& key, const std::uint8_t* pMacParam, KivMac** phMac);
std::uint32_t Kiv_MacUpdate(KivMac& mac, const std::uint8_t* pbData, std::uint32_t ulDataLen);
std::uint32_t Kiv_Mac(KivMac& mac, const std::uint8_t* pbData, std::uint32_t ulDataLen,
                      std::uint8_t* pbMacData, std::uint32_t* pulMacLen);
// pbMacData NULL: only the length, nothing sent.
std::uint32_t Kiv_MacFinal(KivMac& mac, std::uint8_t* pbMacData, std::uint32_t* pulMacDataLen);
