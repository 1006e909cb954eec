// The session-key and symmetric cipher operations behind their exports.
// The card holds the key, the mode, the IV and the padding; these functions
// only frame the calls. Records cross as the interface's packed bytes
// (BLOCKCIPHERPARAM: 44 bytes; ECCCIPHERBLOB: 164 + CipherLen).
//
// Pointer arguments must be given (SAR_INVALIDPARAMERR otherwise; an input
// pointer may be NULL only with a length of 0); an input beyond its
// command buffer is SAR_INDATALENERR. Nothing is sent for a refused
// argument, and no handle is handed out on any failure.
//
// Output lengths are what the card returned, never more than the bound of
// each call: the input + 16 for encryption, the input for a one-shot
// decryption, the input + 16 for a decryption update, two blocks (32
// bytes) for a final. A longer answer is refused (SAR_CARD_STATUS_ERR) and
// nothing of it is copied. The caller's stated output length is the
// buffer's capacity: output beyond it gives SAR_BUFFER_TOO_SMALL with the
// output's length, and nothing is written.
#pragma once

#include "cos/card_types.h"
#include "handles.h"
#include "key_records.h"

#include <cstdint>
#include <span>

namespace pemberx {

// The data of one cipher command (4096 bytes less the KeyRef).
inline constexpr std::uint32_t kMaxCipherDataLen = 4090;
// Updates longer than this and not a multiple of it go as pieces of it.
inline constexpr std::uint32_t kCipherPieceLen = 16;
// What padding can add to an encryption, or a decryption update can give
// beyond its input from blocks held back earlier.
inline constexpr std::uint32_t kMaxCipherGrowth = 16;
// A final gives what the card held: at most a partial block and one more.
inline constexpr std::uint32_t kMaxCipherFinalLen = 32;
// The longest ECCCIPHERBLOB a session-key import takes, and so its cipher.
inline constexpr std::uint32_t kMaxEccWrappedLen = 560;
inline constexpr std::uint32_t kMaxEccWrappedCipherLen =
    kMaxEccWrappedLen - static_cast<std::uint32_t>(records::kEccCipherBlobHeaderSize);

// The algorithm identifier SKF_SetSymmKey stores for 0x01050000.
inline constexpr std::uint32_t kSm4EcbAlias = 0x01050000;
inline constexpr std::uint32_t kSgdSm4Ecb = 0x00000401;

// The six bytes that name a session or MAC key on the card.
template <typename Record>
KeyRef KeyRefOf(const Record& record) {
  return {record.KeyRef[0], record.KeyRef[1], record.KeyRef[2],
          record.KeyRef[3], record.KeyRef[4], record.KeyRef[5]};
}

// The number of key bytes the identifier takes; 0 for an identifier that
// SKF_SetSymmKey does not know.
std::uint32_t SymmKeyLength(std::uint32_t algId);

}  // namespace pemberx

// Loads the key bytes (8, 16 or 24 by ulAlgID) in plain; the new key handle,
// outside every container, into *phKey. SAR_ALG_NOT_SUPPORT for an unknown
// identifier.
std::uint32_t Kiv_SetSymmKey(KivDevice& device, const std::uint8_t* pbKey, std::uint32_t ulAlgID,
                             KivSessionKey** phKey);
// Unwraps a session key with the container's exchange key: 128 or 256
// wrapped bytes are RSA-enciphered, any other length an ECCCIPHERBLOB of
// exactly 164 + CipherLen bytes (CipherLen 1 to 396). The new key handle
// into *phKey.
std::uint32_t Kiv_ImportSessionKey(KivContainer& container, std::uint32_t ulAlgId,
                                   const std::uint8_t* pbWrapedData, std::uint32_t ulWrapedLen,
                                   KivSessionKey** phKey);

// Start an encryption or decryption with the key's algorithm and the
// 44-byte BLOCKCIPHERPARAM (IVLen at most 32).
std::uint32_t Kiv_EncryptInit(KivSessionKey& key, pemberx::records::BlockCipherParamBytes param);
std::uint32_t Kiv_DecryptInit(KivSessionKey& key, pemberx::records::BlockCipherParamBytes param);

// One-shot calls: at most 4090 bytes.
std::uint32_t Kiv_Encrypt(KivSessionKey& key, const std::uint8_t* pbData, std::uint32_t ulDataLen,
                          std::uint8_t* pbEncryptedData, std::uint32_t* pulEncryptedLen);
std::uint32_t Kiv_Decrypt(KivSessionKey& key, const std::uint8_t* pbEncryptedData,
                          std::uint32_t ulEncryptedLen, std::uint8_t* pbData,
                          std::uint32_t* pulDataLen);

// One piece of an update (the exports cut the caller's data): its answer
// into `out`, whose size bounds it, and the answer's length into outLen.
std::uint32_t Kiv_EncryptUpdate(KivSessionKey& key, std::span<const std::uint8_t> piece,
                                std::span<std::uint8_t> out, std::uint32_t& outLen);
std::uint32_t Kiv_DecryptUpdate(KivSessionKey& key, std::span<const std::uint8_t> piece,
                                std::span<std::uint8_t> out, std::uint32_t& outLen);

// The card's remaining output (at most 32 bytes) and its length.
std::uint32_t Kiv_EncryptFinal(KivSessionKey& key, std::uint8_t* pbEncryptedData,
                               std::uint32_t* pulEncryptedDataLen);
std::uint32_t Kiv_DecryptFinal(KivSessionKey& key, std::uint8_t* pbDecryptedData,
                               std::uint32_t* pulDecryptedDataLen);
