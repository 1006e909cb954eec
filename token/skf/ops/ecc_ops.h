// The SM2 operations, the key agreement and the reading of a container's
// public key, behind their exports.
//
// Records are the caller's SKF records as bytes (see key_records.h): an
// ECCPUBLICKEYBLOB is 132 bytes, ECCPRIVATEKEYBLOB 68, ECCSIGNATUREBLOB
// 128, ECCCIPHERBLOB 164 + CipherLen, ENVELOPEDKEYBLOB 372 + CipherLen.
// Records are written without a length check: the caller gives records of
// those sizes. Plaintexts and exported public keys go into buffers whose
// stated length is their capacity: too small gives SAR_BUFFER_TOO_SMALL
// with the length needed, nothing written. Every pointer but pbBlob of Kiv_ExportPublicKey
// must be given: NULL gives SAR_INVALIDPARAMERR before any command. Inputs
// over an operation's limit give SAR_INDATALENERR, nothing sent. Answers
// whose lengths the card chooses are checked against what came and what the
// caller's record holds before anything is copied (SAR_CARD_STATUS_ERR).
#pragma once

#include "handles.h"

#include <cstdint>

// Input limits.
inline constexpr std::uint32_t kMaxEccSignDataLen = 508;
inline constexpr std::uint32_t kMaxEccVerifyDataLen = 376;
inline constexpr std::uint32_t kMaxExtEccPlainLen = 4024;
inline constexpr std::uint32_t kMaxExtEccDecryptCipherLen = 3960;
inline constexpr std::uint32_t kMaxImportEccCipherLen = 3876;
inline constexpr std::uint32_t kMaxIntEccDecryptCipherLen = 512;
inline constexpr std::uint32_t kMaxAgreementIdLen = 32;
// No session key of the card is longer: the bound on the ciphertext of a
// session key that the card makes for a caller's public key.
inline constexpr std::uint32_t kMaxSessionKeyCipherLen = 32;
// Room for a public key of either kind (RSAPUBLICKEYBLOB).
inline constexpr std::uint32_t kPublicKeyRoom = 268;

// Key pairs. ulAlgId of the exports is not read.
// The container's new signing pair; its public key into pBlob.
std::uint32_t Kiv_GenECCKeyPair(KivContainer& container, std::uint8_t* pBlob);
// The pair named by the key spec (sent as P2).
std::uint32_t Kiv_GenECCKeyPairEx(KivContainer& container, std::uint32_t keySpec,
                                  std::uint8_t* pBlob);
// A pair kept on the host.
std::uint32_t Kiv_GenExtECCKey(KivDevice& device, std::uint8_t* pPubKey, std::uint8_t* pPriKey);
std::uint32_t Kiv_ImportECCKeyPair(KivContainer& container, const std::uint8_t* pEnvelopedKeyBlob);
// A plain pair stored as the pair of the key spec; the private record's
// BitLen is not sent.
std::uint32_t Kiv_ImportECCKeyPairEx(KivContainer& container, std::uint32_t keySpec,
                                     const std::uint8_t* pPubKey, const std::uint8_t* pPriKey);

// Signatures. The data (a digest) goes unchanged; r and s go into the right
// halves of the record's fields, the left halves are left as they were.
std::uint32_t Kiv_ECCSignData(KivContainer& container, const std::uint8_t* pbData,
                              std::uint32_t ulDataLen, std::uint8_t* pSignature);
std::uint32_t Kiv_ECCVerify(KivDevice& device, const std::uint8_t* pPubKey,
                            const std::uint8_t* pbData, std::uint32_t ulDataLen,
                            const std::uint8_t* pSignature);
// In software with the caller's key (no card command): the data is the
// digest e of GM/T 0003, signed and checked as it is. A failed check gives
// SAR_FAIL.
std::uint32_t Kiv_ExtECCSign(const std::uint8_t* pPriKey, const std::uint8_t* pbData,
                             std::uint32_t ulDataLen, std::uint8_t* pSignature);
std::uint32_t Kiv_ExtECCVerify(const std::uint8_t* pPubKey, const std::uint8_t* pbData,
                               std::uint32_t ulDataLen, const std::uint8_t* pSignature);

// Encryption and decryption.
// The ciphertext into pCipher (164 + ulPlainLen bytes).
std::uint32_t Kiv_ExtECCEncrypt(KivDevice& device, const std::uint8_t* pPubKey,
                                const std::uint8_t* pbPlain, std::uint32_t ulPlainLen,
                                std::uint8_t* pCipher);
// The plaintext (at most the ciphertext's CipherLen bytes) and its length.
std::uint32_t Kiv_ExtECCDecrypt(KivDevice& device, const std::uint8_t* pPriKey,
                                const std::uint8_t* pCipher, std::uint8_t* pbPlain,
                                std::uint32_t* pulPlainLen);
// Behind SKF_IntECCDecrypt: the container key of the key spec. Reads
// 164 + CipherLen bytes of the caller's record (CipherLen at most 512); the
// card gets the cipher in a 512-byte area, zero after the cipher. The
// length reported is that of the card's answer, at most CipherLen.
std::uint32_t Kiv_ECCPriDecrypt(KivContainer& container, std::uint32_t keySpec,
                                const std::uint8_t* pCipher, std::uint8_t* pbPlain,
                                std::uint32_t* pulPlainLen);
// A new session key of ulAlgId in the container, enciphered for the
// caller's public key into pData; its handle into *phSessionKey.
std::uint32_t Kiv_ECCExportSessionKey(KivContainer& container, std::uint32_t ulAlgId,
                                      const std::uint8_t* pPubKey, std::uint8_t* pData,
                                      KivSessionKey** phSessionKey);

// Key agreement. IDs at most 32 bytes (SAR_INVALIDPARAMERR, nothing sent
// and nothing allocated). No handle is written on any failure.
// Sponsor, step 1: its temporary public key and the agreement handle.
std::uint32_t Kiv_GenerateAgreementDataWithECC(KivContainer& container, std::uint32_t ulAlgId,
                                               std::uint8_t* pTempPubKey, const std::uint8_t* pbID,
                                               std::uint32_t ulIDLen,
                                               KivAgreement** phAgreementHandle);
// Responder: its temporary public key and the agreed session key.
std::uint32_t Kiv_GenerateAgreementDataAndKeyWithECC(
    KivContainer& container, std::uint32_t ulAlgId, const std::uint8_t* pSponsorPubKey,
    const std::uint8_t* pSponsorTempPubKey, std::uint8_t* pTempPubKey, const std::uint8_t* pbID,
    std::uint32_t ulIDLen, const std::uint8_t* pbSponsorID, std::uint32_t ulSponsorIDLen,
    KivSessionKey** phKeyHandle);
// Sponsor, step 2: the agreed session key; the agreement stays.
std::uint32_t Kiv_GenerateKeyWithECC(KivAgreement& agreement, const std::uint8_t* pPubKey,
                                     const std::uint8_t* pTempPubKey, const std::uint8_t* pbID,
                                     std::uint32_t ulIDLen, KivSessionKey** phKeyHandle);

// Public keys. bSignFlag non-zero: the signing key, else the exchange key.
// pbBlob NULL: *pulBlobLen = 268, nothing sent. Otherwise an RSA key as a
// zeroed RSAPUBLICKEYBLOBEX (264) or an SM2 key as a zeroed
// ECCPUBLICKEYBLOB (132) and that length; another bit length gives
// SAR_KEYINFOTYPEERR and pbBlob untouched.
std::uint32_t Kiv_ExportPublicKey(KivContainer& container, std::uint32_t bSignFlag,
                                  std::uint8_t* pbBlob, std::uint32_t* pulBlobLen);

namespace pemberx {
// Behind SKF_ExportPublicKey: the key is always read from the card; an RSA
// key becomes an RSAPUBLICKEYBLOB (SGD_RSA first, 268), an SM2 key an
// ECCPUBLICKEYBLOB (132). pbBlob NULL: only the length.
std::uint32_t ExportStandardPublicKey(KivContainer& container, std::uint32_t bSignFlag,
                                      std::uint8_t* pbBlob, std::uint32_t* pulBlobLen);
}  // namespace pemberx
