// The token's card commands: one COS_ function per command. Each takes the
// card handle first, frames its command (cos/apdu.h), sends it through
// CCIDKey_Transmit and returns 0 on 9000, otherwise the status word.
//
// kExchangeFailedSw (0xFFFF) stands for every failure that has no status
// word of the card: a failed exchange, command data that does not fit one
// command, and an answer that does not fit. The operations map it to
// SAR_CARD_STATUS_ERR like any unknown status word.
//
// Answers: a command with answer data takes its output as `out` (the
// capacity is out.size()) and `outLen`. On 0 the answer bytes are in
// out[0, outLen); otherwise outLen is 0 and `out` is untouched. An answer
// longer than `out`, or longer than the Le the command asked for, is
// refused; so is a request whose Le is larger than `out` before it is sent.
//
// Byte order: the library's 32-bit values in command data little-endian;
// RSA bit lengths (2), seal-data offset and length, and APDU lengths
// big-endian. PIN types, key specs and signing flags are sent as their
// low byte.
//
// The descriptors of cos/command_set.h give each command's log name;
// CommandFailure (cos/status_words.h) writes "COS_<Name>." and maps.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "cos/card_types.h"

namespace pemberx {

// The status word of success.
inline constexpr std::uint32_t kSwSuccess = 0x9000u;
// What the operations see for a failed exchange, for command data too long
// to frame and for an answer larger than the output given for it.
inline constexpr std::uint32_t kExchangeFailedSw = 0xFFFFu;
// What the operations see when the card was taken out or reset since the
// device was connected; mapped to SAR_DEVICE_REMOVED.
inline constexpr std::uint32_t kCardGoneSw = 0xFFFEu;

// The PC/SC card handle (pcsc-lite's SCARDHANDLE). Named here without
// <winscard.h>, whose ULONG and BOOL clash with those of the SKF header
// that the operations include.
using CardHandle = long;

using Out = std::span<std::uint8_t>;
using Data = std::span<const std::uint8_t>;

// Sends `command` unchanged and copies the answer data (without the status
// bytes) into `answer`; `answerLen` receives its length.
std::uint32_t COS_Transmit(CardHandle card, Data command, Out answer, std::uint32_t& answerLen);

// ---- device ---------------------------------------------------------------
std::uint32_t COS_SetLabel(CardHandle card, std::string_view label);
std::uint32_t COS_GetDevInfo(CardHandle card, Out out, std::uint32_t& outLen);
std::uint32_t COS_DevAuth(CardHandle card, Data authData);
// `protectedKey`: the 36 bytes already in the card's protected form.
std::uint32_t COS_ChangeDevAuthKey(CardHandle card, Data protectedKey);
// `count` 0 asks for nothing: success with no bytes, nothing sent.
std::uint32_t COS_GenRandom(CardHandle card, std::uint32_t count, Out out, std::uint32_t& outLen);

// ---- PINs -----------------------------------------------------------------
std::uint32_t COS_GetPinInfo(CardHandle card, std::uint32_t pinType, const AppID& app, Out out,
                             std::uint32_t& outLen);
std::uint32_t COS_VerifyPin(CardHandle card, std::uint32_t pinType, const AppID& app,
                            std::span<const std::uint8_t, 16> pinBlock);
std::uint32_t COS_ChangePin(CardHandle card, std::uint32_t pinType, const AppID& app,
                            Data newPinBlock, std::span<const std::uint8_t, 4> mac);
std::uint32_t COS_UnblockPin(CardHandle card, const AppID& app, Data newUserPinBlock,
                             std::span<const std::uint8_t, 4> mac);
std::uint32_t COS_ClearSecureState(CardHandle card, const AppID& app);

// ---- applications and files -----------------------------------------------
std::uint32_t COS_CreateApplication(CardHandle card, std::span<const std::uint8_t, 80> record);
std::uint32_t COS_EnumApplication(CardHandle card, Out out, std::uint32_t& outLen);
std::uint32_t COS_DeleteApplication(CardHandle card, std::string_view appName);
std::uint32_t COS_OpenApplication(CardHandle card, std::string_view appName, Out out,
                                  std::uint32_t& outLen);
// The file name is sent NUL-padded to 32 bytes; a longer one is refused.
std::uint32_t COS_CreateFile(CardHandle card, const AppID& app, std::string_view fileName,
                             std::uint32_t fileSize, std::uint32_t readRights,
                             std::uint32_t writeRights);
std::uint32_t COS_DeleteFile(CardHandle card, const AppID& app, std::string_view fileName);
std::uint32_t COS_EnumFile(CardHandle card, const AppID& app, Out out, std::uint32_t& outLen);
std::uint32_t COS_GetFileInfo(CardHandle card, const AppID& app, std::string_view fileName,
                              Out out, std::uint32_t& outLen);
// Offset and size travel as 16-bit little-endian values: 65536 or more is
// refused. `size` 0 asks for nothing: success with no bytes, nothing sent.
std::uint32_t COS_ReadFile(CardHandle card, const AppID& app, std::string_view fileName,
                           std::uint32_t offset, std::uint32_t size, Out out,
                           std::uint32_t& outLen);
std::uint32_t COS_WriteFile(CardHandle card, const AppID& app, std::string_view fileName,
                            std::uint32_t offset, Data data);

// ---- containers and certificates ------------------------------------------
std::uint32_t COS_CreateContainer(CardHandle card, const AppID& app, std::string_view name,
                                  Out out, std::uint32_t& outLen);
std::uint32_t COS_OpenContainer(CardHandle card, const AppID& app, std::string_view name, Out out,
                                std::uint32_t& outLen);
// 9000 and 6A94 (a container the card no longer knows) both give 0.
std::uint32_t COS_CloseContainer(CardHandle card, const Ref4& container);
std::uint32_t COS_EnumContainer(CardHandle card, const AppID& app, Out out,
                                std::uint32_t& outLen);
std::uint32_t COS_DeleteContainer(CardHandle card, const AppID& app, std::string_view name);
std::uint32_t COS_GetContainerInfo(CardHandle card, const AppID& app, std::string_view name,
                                   Out out, std::uint32_t& outLen);
std::uint32_t COS_ImportCertificate(CardHandle card, const Ref4& container,
                                    std::uint32_t signFlag, Data certificate);
std::uint32_t COS_ExportCertificate(CardHandle card, std::uint32_t signFlag,
                                    const Ref4& container, Out out, std::uint32_t& outLen);

// ---- RSA --------------------------------------------------------------------
std::uint32_t COS_GenExtRSAKey(CardHandle card, std::uint32_t bits, Out out,
                               std::uint32_t& outLen);
std::uint32_t COS_GenRSAKeyPair(CardHandle card, const Ref4& container, std::uint32_t bits,
                                Out out, std::uint32_t& outLen);
std::uint32_t COS_GenRSAKeyPairEx(CardHandle card, std::uint32_t keySpec, const Ref4& container,
                                  std::uint32_t bits, Out out, std::uint32_t& outLen);
std::uint32_t COS_ImportRSAKeyPair(CardHandle card, const Ref4& container,
                                   std::uint32_t symmAlgId, Data wrappedKey, Data encryptedKey);
std::uint32_t COS_ImportRSAKeyPairEx(CardHandle card, std::uint32_t keySpec,
                                     const Ref4& container,
                                     std::span<const std::uint8_t, 1160> privateKey);
std::uint32_t COS_RSASignData(CardHandle card, const Ref4& container, Data data, Out out,
                              std::uint32_t& outLen);
std::uint32_t COS_RSAVerify(CardHandle card, const RsaPublicKey& key, Data data,
                            Data signature);
std::uint32_t COS_RSAExportSessionKey(CardHandle card, const Ref4& container,
                                      std::uint32_t algId, const RsaPublicKey& key, Out out,
                                      std::uint32_t& outLen);
std::uint32_t COS_ExtRSAPubKeyOperation(CardHandle card, const RsaPublicKey& key, Data input,
                                        Out out, std::uint32_t& outLen);
std::uint32_t COS_ExtRSAPriKeyOperation(CardHandle card, const RsaCrtKey& key, Data input,
                                        Out out, std::uint32_t& outLen);
// Asks for bits/8 answer bytes.
std::uint32_t COS_RSAPriDecrypt(CardHandle card, std::uint32_t keySpec, const Ref4& container,
                                std::uint32_t bits, Data input, Out out, std::uint32_t& outLen);

// ---- SM2 --------------------------------------------------------------------
std::uint32_t COS_GenECCKeyPair(CardHandle card, const Ref4& container, std::uint32_t bitLen,
                                Out out, std::uint32_t& outLen);
std::uint32_t COS_GenECCKeyPairEx(CardHandle card, std::uint32_t keySpec, const Ref4& container,
                                  std::uint32_t bitLen, Out out, std::uint32_t& outLen);
std::uint32_t COS_GeneExtECCKey(CardHandle card, Out out, std::uint32_t& outLen);
std::uint32_t COS_ImportECCKeyPair(CardHandle card, const Ref4& container,
                                   const EnvelopedEccKey& key);
std::uint32_t COS_ImportECCKeyPairEx(CardHandle card, std::uint32_t keySpec,
                                     const Ref4& container, const EccPublicKey& publicKey,
                                     Bytes32 privateKey);
std::uint32_t COS_ECCSignData(CardHandle card, const Ref4& container, Data digest, Out out,
                              std::uint32_t& outLen);
std::uint32_t COS_ECCVerify(CardHandle card, const EccPublicKey& key, Data data, Bytes32 r,
                            Bytes32 s);
std::uint32_t COS_ECCExportSessionKey(CardHandle card, const Ref4& container,
                                      const EccPublicKey& key, std::uint32_t algId, Out out,
                                      std::uint32_t& outLen);
std::uint32_t COS_ExtECCEncrypt(CardHandle card, const EccPublicKey& key, Data plain, Out out,
                                std::uint32_t& outLen);
std::uint32_t COS_ExtECCDecrypt(CardHandle card, std::uint32_t bitLen, Bytes32 privateKey,
                                const EccCipher& cipher, Out out, std::uint32_t& outLen);
// The cipher goes in a 512-byte field (zero after the cipher, which may be
// at most 512 bytes); asks for CipherLen answer bytes.
std::uint32_t COS_ECCPriDecrypt(CardHandle card, std::uint32_t keySpec, const Ref4& container,
                                const EccCipher& cipher, Out out, std::uint32_t& outLen);
std::uint32_t COS_GenerateAgreementDataWithECC(CardHandle card, const Ref4& container,
                                               std::uint32_t algId, Out out,
                                               std::uint32_t& outLen);
// The other side's two public keys, then its ID and our ID, each with its
// length: the sponsor's ID comes first in the responder's call.
std::uint32_t COS_GenerateAgreementDataAndKeyWithECC(CardHandle card, const Ref4& container,
                                                     std::uint32_t algId,
                                                     const EccPublicKey& sponsorKey,
                                                     const EccPublicKey& sponsorTempKey,
                                                     Data sponsorId, Data id, Out out,
                                                     std::uint32_t& outLen);
std::uint32_t COS_GenerateKeyWithECC(CardHandle card, const Ref4& container,
                                     std::uint32_t algId, const EccPublicKey& responderKey,
                                     const EccPublicKey& responderTempKey, Data responderId,
                                     Data sponsorId, Out out, std::uint32_t& outLen);
// P1 0 for the signing key, 1 for the exchange key.
std::uint32_t COS_ExportPublicKey(CardHandle card, bool signingKey, const Ref4& container,
                                  Out out, std::uint32_t& outLen);

// ---- session keys and ciphers -----------------------------------------------
// `wrappedLen` is the caller's wrapped length as sent in the length field;
// `wrappedKey` the bytes in the card's form (RSA: the wrapped key; SM2: 256,
// X, Y, HASH, CipherLen, Cipher).
std::uint32_t COS_ImportSessionKey(CardHandle card, const Ref4& container, std::uint32_t algId,
                                   std::uint32_t wrappedLen, Data wrappedKey, Out out,
                                   std::uint32_t& outLen);
std::uint32_t COS_ImportSymmKey(CardHandle card, Data key, Out out, std::uint32_t& outLen);
std::uint32_t COS_EncryptInit(CardHandle card, const KeyRef& key, const BlockParam& param);
std::uint32_t COS_Encrypt(CardHandle card, const KeyRef& key, Data data, Out out,
                          std::uint32_t& outLen);
std::uint32_t COS_EncryptUpdate(CardHandle card, const KeyRef& key, Data data, Out out,
                                std::uint32_t& outLen);
std::uint32_t COS_EncryptFinal(CardHandle card, const KeyRef& key, Out out,
                               std::uint32_t& outLen);
std::uint32_t COS_DecryptInit(CardHandle card, const KeyRef& key, const BlockParam& param);
std::uint32_t COS_Decrypt(CardHandle card, const KeyRef& key, Data data, Out out,
                          std::uint32_t& outLen);
std::uint32_t COS_DecryptUpdate(CardHandle card, const KeyRef& key, Data data, Out out,
                                std::uint32_t& outLen);
std::uint32_t COS_DecryptFinal(CardHandle card, const KeyRef& key, Out out,
                               std::uint32_t& outLen);

// ---- digests and MACs -------------------------------------------------------
// `cardCode`: 1 SM3, 2 SHA-1, 3 SHA-256.
std::uint32_t COS_DigestInit(CardHandle card, std::uint8_t cardCode);
// SM3 started with the Z value of `signerKey` and `signerId`.
std::uint32_t COS_DigestInit(CardHandle card, std::uint8_t cardCode,
                             const EccPublicKey& signerKey, Data signerId);
std::uint32_t COS_Digest(CardHandle card, Data data, std::uint32_t digestLen, Out out,
                         std::uint32_t& outLen);
std::uint32_t COS_DigestUpdate(CardHandle card, Data data);
std::uint32_t COS_DigestFinal(CardHandle card, std::uint32_t digestLen, Out out,
                              std::uint32_t& outLen);
std::uint32_t COS_MacInit(CardHandle card, const KeyRef& key, const BlockParam& param);
std::uint32_t COS_Mac(CardHandle card, const KeyRef& key, Data data, std::uint32_t macLen,
                      Out out, std::uint32_t& outLen);
std::uint32_t COS_MacUpdate(CardHandle card, const KeyRef& key, Data data);
std::uint32_t COS_MacFinal(CardHandle card, const KeyRef& key, std::uint32_t macLen, Out out,
                           std::uint32_t& outLen);

// ---- seal data ----------------------------------------------------------------
// `length` 1 to 65535; 0 asks for nothing: success with no bytes, nothing sent.
std::uint32_t COS_ReadSealData(CardHandle card, std::uint32_t offset, std::uint32_t length,
                               Out out, std::uint32_t& outLen);
// At most 65535 bytes.
std::uint32_t COS_WriteSealData(CardHandle card, std::uint32_t offset, Data data);

}  // namespace pemberx
