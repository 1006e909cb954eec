// The RSA operations behind the RSA exports, on 1024- and 2048-bit keys.
//
// Records cross this layer as the packed bytes of the interface: the public
// key in its form without AlgID (264 bytes), the private key in its only
// form (1160 bytes); the exports of the standard public-key form hand in the
// bytes behind its AlgID. Pointer arguments must be given
// (SAR_INVALIDPARAMERR otherwise), except pbOutput of
// Kiv_ExtRSAPriKeyOperation, which then asks for the length. A bit length
// argument other than 1024 or 2048 is SAR_INVALIDPARAMERR, a caller record
// with another BitLen SAR_KEYINFOTYPEERR, an input beyond the operation's
// command buffer SAR_INDATALENERR; nothing is sent for a refused argument.
// Outputs are the modulus length (session-key export: modulus length + 2);
// the caller's stated length is the buffer's capacity, and a buffer too
// small gives SAR_BUFFER_TOO_SMALL with that length before anything is
// sent (signatures: once the card answered), nothing written.
#pragma once

#include "handles.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace pemberx {
// The longest inputs the command buffers of the operations take.
inline constexpr std::uint32_t kMaxRsaSignInput = 508;       // sign, container operation
inline constexpr std::uint32_t kRsaVerifyBudget = 1008;      // minus BitLen/8: data + signature
inline constexpr std::uint32_t kRsaPubOpBudget = 2036;       // minus BitLen/8: input
inline constexpr std::uint32_t kRsaPriOpBudget = 4088;       // minus 5 * BitLen/16: input
inline constexpr std::uint32_t kMaxRsaImportInput = 4076;    // wrapped + enciphered key
}  // namespace pemberx

// A new signing key pair in the container; the zero-filled 268-byte public
// record (AlgID 0x00010000) into pBlob.
std::uint32_t Kiv_GenRSAKeyPair(KivContainer& container, std::uint32_t ulBitsLen,
                                std::uint8_t* pBlob);
// A new pair in the slot named by ulKeySpec (non-zero signing, 0 exchange);
// writes BitLen, the modulus right-aligned and the exponent into the caller's
// 264-byte record and touches no other byte.
std::uint32_t Kiv_GenRSAKeyPairEx(KivContainer& container, std::uint32_t ulBitsLen,
                                  std::uint32_t ulKeySpec, std::uint8_t* pBlob);
// A pair kept on the host: its values right-aligned into the caller's
// 1160-byte record (the bytes in front of each value are left as they are).
std::uint32_t Kiv_GenExtRSAKey(KivDevice& device, std::uint32_t ulBitsLen, std::uint8_t* pBlob);

// A pair enciphered under a symmetric key that is wrapped for the card.
std::uint32_t Kiv_ImportRSAKeyPair(KivContainer& container, std::uint32_t ulSymAlgId,
                                   const std::uint8_t* pbWrappedKey,
                                   std::uint32_t ulWrappedKeyLen,
                                   const std::uint8_t* pbEncryptedData,
                                   std::uint32_t ulEncryptedDataLen);
// A plain pair, the 1160-byte record sent unchanged, into the slot of
// ulKeySpec.
std::uint32_t Kiv_ImportRSAKeyPairEx(KivContainer& container, std::uint32_t ulKeySpec,
                                     std::span<const std::uint8_t, 1160> priKey);

// Signs the data unchanged (no digest, no padding) with the signing key;
// the whole answer (at most 256 bytes) and its length.
std::uint32_t Kiv_RSASignData(KivContainer& container, const std::uint8_t* pbData,
                              std::uint32_t ulDataLen, std::uint8_t* pbSignature,
                              std::uint32_t* pulSignLen);
// SAR_OK when the card accepts the signature under the 264-byte public key.
std::uint32_t Kiv_RSAVerify(KivDevice& device, const std::uint8_t* pRSAPubKeyBlob,
                            const std::uint8_t* pbData, std::uint32_t ulDataLen,
                            const std::uint8_t* pbSignature, std::uint32_t ulSignLen);
// A session key of algorithm ulAlgId made by the card and wrapped under the
// 264-byte public key: KeyID (2) and the wrapped key into pbData, their
// length (modulus length + 2) into *pulDataLen, the key's new handle into
// *phSessionKey.
std::uint32_t Kiv_RSAExportSessionKey(KivContainer& container, std::uint32_t ulAlgId,
                                      const std::uint8_t* pPubKey, std::uint8_t* pbData,
                                      std::uint32_t* pulDataLen,
                                      KivSessionKey** phSessionKey);

// Raw RSA with a caller public key (264 bytes): the full input block in,
// modulus-length output.
std::uint32_t Kiv_ExtRSAPubKeyOperation(KivDevice& device, const std::uint8_t* pRSAPubKeyBlob,
                                        const std::uint8_t* pbInput, std::uint32_t ulInputLen,
                                        std::uint8_t* pbOutput, std::uint32_t* pulOutputLen);
// Raw RSA with a caller private key (1160 bytes, its CRT values sent).
// pbOutput NULL: only the length (128 or 256), nothing sent.
std::uint32_t Kiv_ExtRSAPriKeyOperation(KivDevice& device, const std::uint8_t* pRSAPriKeyBlob,
                                        const std::uint8_t* pbInput, std::uint32_t ulInputLen,
                                        std::uint8_t* pbOutput, std::uint32_t* pulOutputLen);
// Raw RSA with the container's private key of the slot ulKeySpec, after the
// container information showed an RSA container with a 1024- or 2048-bit
// key in that slot.
std::uint32_t Kiv_RSAPriDecrypt(KivContainer& container, std::uint32_t ulKeySpec,
                                const std::uint8_t* pbInput, std::uint32_t ulInputLen,
                                std::uint8_t* pbOutput, std::uint32_t* pulOutputLen);
