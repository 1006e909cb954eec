// Signing, verifying, session-key export and the raw RSA operations.
#include "rsa_ops.h"

#include "caller_buffer.h"
#include "card_refs.h"
#include "cos/byte_order.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "handle_registry.h"
#include "key_records.h"
#include "kiv_log.h"
#include "rsa_support.h"
#include "skf/skf_results.h"
#include "wiped_buffer.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;
namespace records = pemberx::records;
namespace rsa = pemberx::rsa;

// This is the largest modulus handled (2048 bits). It sizes the signature, session-key and output
// buffers below.
constexpr std::size_t kMaxModulusBytes = 256;
// The KeyID leads the session-key answer and later becomes `KeyRef[4]` and `KeyRef[5]`.
constexpr std::size_t kKeyIdSize = 2;

// The container information: type at byte 0, the signing key's bit length
// at bytes 3-4 and the exchange key's at 7-8, big-endian.
constexpr std::uint8_t kRsaContainer = 1;
constexpr std::size_t kSigningBitsAt = 3;
constexpr std::size_t kExchangeBitsAt = 7;
// Nine bytes cover the info up to byte 8, the last byte of the exchange key's length. A shorter
// answer is refused as a length error.
constexpr std::size_t kInfoBytesRead = 9;

// The caller's public key in card form; SAR_KEYINFOTYPEERR for a BitLen
// other than 1024 or 2048.
std::uint32_t PublicKeyArgument(std::string_view operation, const std::uint8_t* blob,
                                std::optional<pemberx::RsaPublicKey>& key) {
  // `blob` is read as a full Ex record of `kRsaPublicKeyBlobExSize` bytes. The caller gives no
  // length, so that many bytes must be readable.
  const records::RsaPublicKeyBlobEx record(blob, records::kRsaPublicKeyBlobExSize);
  key = records::RsaPublicKeyOf(record);
  // The log shows the BitLen taken from the record's first 4 bytes, the value that failed.
  if (!key) return rsa::KeyInfoTypeError(operation, records::RsaBitLenOf(record.first<4>()));
  return SAR_OK;
}

// The container's key length of the slot, from its information; every
// failure to read it is SAR_CARD_STATUS_ERR, a container without an RSA key
// of a handled length SAR_CONTAINER_ERR.
std::uint32_t ReadContainerKeyBits(KivContainer& container, std::uint32_t keySpec,
                                   std::uint32_t& bits) {
  // The buffer has room for 11 bytes, but only the first 9 are used.
  std::array<std::uint8_t, 11> info{};
  std::uint32_t infoLen = 0;
  if (const std::uint32_t sw = pemberx::COS_GetContainerInfo(
          container.pDev->hCard, {container.AppID[0], container.AppID[1]},
          pemberx::ContainerNameOf(container), info, infoLen);
      sw != 0) {
    return CommandFailure(cmd::kGetContainerInfo, StatusTable::allCardStatus, sw);
  }
  if (infoLen < kInfoBytesRead) {
    return rsa::AnswerLengthError(cmd::kGetContainerInfo.logLine, infoLen);
  }
  if (info[0] != kRsaContainer) {
    KIV_LOG_ERROR("COS_GetContainerInfo. contype err", info[0]);
    return SAR_CONTAINER_ERR;
  }
  // A nonzero `keySpec` selects the signing slot (bytes 3 and 4), zero the exchange slot (bytes 7
  // and 8). For example, 0x08 0x00 reads as 2048.
  const std::size_t at = keySpec != 0 ? kSigningBitsAt : kExchangeBitsAt;
  bits = pemberx::ReadUInt16BE(std::span<const std::uint8_t>(info).subspan(at).first<2>());
  if (!records::IsRsaBitLen(bits)) {
    KIV_LOG_ERROR("COS_GetContainerInfo. RSA module err", bits);
    return SAR_CONTAINER_ERR;
  }
  // The length is remembered only after it passes both checks. Index 1 is the signing slot and
  // index 0 the exchange slot, the same indexing `Kiv_ExportPublicKey` uses.
  container.rsaKeyBits[keySpec != 0 ? 1 : 0] = bits;
  return SAR_OK;
}

// The remembered length of the slot's key, else the card's; `remembered`
// tells which.
std::uint32_t ContainerKeyBits(KivContainer& container, std::uint32_t keySpec, std::uint32_t& bits,
                               bool& remembered) {
  // Zero in the slot means no length is remembered, so the card is asked.
  bits = container.rsaKeyBits[keySpec != 0 ? 1 : 0];
  remembered = bits != 0;
  if (remembered) return SAR_OK;
  return ReadContainerKeyBits(container, keySpec, bits);
}

}  // namespace

std::uint32_t Kiv_RSASignData(KivContainer& container, const std::uint8_t* pbData,
                              std::uint32_t ulDataLen, std::uint8_t* pbSignature,
                              std::uint32_t* pulSignLen) {
  KIV_LOG_DEBUG("Kiv_RSASignData begin.", 0);
  if (pbData == nullptr) return rsa::NullArgument("Kiv_RSASignData", "pbData");
  // A null `pbSignature` is refused here. There is no length query with a null buffer, unlike in
  // `Kiv_ExtRSAPriKeyOperation`.
  if (pbSignature == nullptr) return rsa::NullArgument("Kiv_RSASignData", "pbSignature");
  if (pulSignLen == nullptr) return rsa::NullArgument("Kiv_RSASignData", "pulSignLen");
  if (ulDataLen > pemberx::kMaxRsaSignInput) return rsa::InputTooLong("Kiv_RSASignData", ulDataLen);
  std::array<std::uint8_t, kMaxModulusBytes> signature{};
  std::uint32_t signatureLen = 0;
  if (const std::uint32_t sw =
          pemberx::COS_RSASignData(container.pDev->hCard, pemberx::Ref4Of(container),
                                   {pbData, ulDataLen}, signature, signatureLen);
      sw != 0) {
    return CommandFailure(cmd::kRSASignData, StatusTable::common, sw);
  }
  // A signature is as long as a modulus of a handled size.
  if (!records::IsRsaBitLen(signatureLen * 8)) {
    return rsa::AnswerLengthError(cmd::kRSASignData.logLine, signatureLen);
  }
  // `HandOut` gets exactly the bytes the card returned.
  if (const std::uint32_t rv = pemberx::HandOut(std::span(signature).first(signatureLen),
                                                pbSignature, pulSignLen, "Kiv_RSASignData.");
      rv != SAR_OK) {
    return rv;
  }
  KIV_LOG_DEBUG("Kiv_RSASignData end.", signatureLen);
  return SAR_OK;
}

std::uint32_t Kiv_RSAVerify(KivDevice& device, const std::uint8_t* pRSAPubKeyBlob,
                            const std::uint8_t* pbData, std::uint32_t ulDataLen,
                            const std::uint8_t* pbSignature, std::uint32_t ulSignLen) {
  KIV_LOG_DEBUG("Kiv_RSAVerify begin.", 0);
  if (pRSAPubKeyBlob == nullptr) return rsa::NullArgument("Kiv_RSAVerify", "pRSAPubKeyBlob");
  if (pbData == nullptr) return rsa::NullArgument("Kiv_RSAVerify", "pbData");
  if (pbSignature == nullptr) return rsa::NullArgument("Kiv_RSAVerify", "pbSignature");
  std::optional<pemberx::RsaPublicKey> key;
  if (std::uint32_t rv = PublicKeyArgument("Kiv_RSAVerify", pRSAPubKeyBlob, key); rv != SAR_OK) {
    return rv;
  }
  // Summed in 64 bits so the two lengths cannot wrap. The key's modulus travels with them, so its
  // bytes come off the budget: 256 bytes for a 2048-bit key.
  const std::uint64_t total = std::uint64_t{ulDataLen} + ulSignLen;
  if (total > pemberx::kRsaVerifyBudget - key->bitLen / 8) {
    return rsa::InputTooLong("Kiv_RSAVerify", total);
  }
  // A signature that does not match comes back as a nonzero status word, mapped through the common
  // table.
  if (const std::uint32_t sw = pemberx::COS_RSAVerify(device.hCard, *key, {pbData, ulDataLen},
                                                      {pbSignature, ulSignLen});
      sw != 0) {
    return CommandFailure(cmd::kRSAVerify, StatusTable::common, sw);
  }
  KIV_LOG_DEBUG("Kiv_RSAVerify end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_RSAExportSessionKey(KivContainer& container, std::uint32_t ulAlgId,
                                      const std::uint8_t* pPubKey, std::uint8_t* pbData,
                                      std::uint32_t* pulDataLen,
                                      KivSessionKey** phSessionKey) {
  KIV_LOG_DEBUG("Kiv_RSAExportSessionKey begin.", 0);
  if (pPubKey == nullptr) return rsa::NullArgument("Kiv_RSAExportSessionKey", "pPubKey");
  if (pbData == nullptr) return rsa::NullArgument("Kiv_RSAExportSessionKey", "pbData");
  if (pulDataLen == nullptr) return rsa::NullArgument("Kiv_RSAExportSessionKey", "pulDataLen");
  if (phSessionKey == nullptr) {
    return rsa::NullArgument("Kiv_RSAExportSessionKey", "phSessionKey");
  }
  std::optional<pemberx::RsaPublicKey> key;
  if (std::uint32_t rv = PublicKeyArgument("Kiv_RSAExportSessionKey", pPubKey, key);
      rv != SAR_OK) {
    return rv;
  }
  // The handle is made before the card is asked. It reaches the caller only through `release()` at
  // the very end, after every check has passed.
  pemberx::HandleOwner<KivSessionKey> record = pemberx::NewHandle<KivSessionKey>();
  if (!record) {
    KIV_LOG_ERROR("Kiv_RSAExportSessionKey->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  // KeyID, then the session key wrapped under the public key; checked
  // before the card makes a key that nobody could receive.
  const std::uint32_t expected = key->bitLen / 8 + kKeyIdSize;
  // The caller's `*pulDataLen` is checked against the expected size before the card makes the
  // session key.
  if (const std::uint32_t rv = pemberx::CheckCapacity(expected, pulDataLen, "Kiv_RSAExportSessionKey.");
      rv != SAR_OK) {
    return rv;
  }
  std::array<std::uint8_t, kMaxModulusBytes + kKeyIdSize> answer{};
  std::uint32_t answerLen = 0;
  // The card is given only `expected` bytes of room, and its answer must then match exactly.
  if (const std::uint32_t sw = pemberx::COS_RSAExportSessionKey(
          container.pDev->hCard, pemberx::Ref4Of(container), ulAlgId, *key,
          std::span(answer).first(expected), answerLen);
      sw != 0) {
    return CommandFailure(cmd::kRSAExportSessionKey, StatusTable::common, sw);
  }
  if (answerLen != expected) {
    return rsa::AnswerLengthError(cmd::kRSAExportSessionKey.logLine, answerLen);
  }
  record->pDev = container.pDev;
  record->ulAlgID = ulAlgId;
  // The `KeyRef` is the application ID (2 bytes), the container ID (2 bytes), then the KeyID from
  // the answer's first two bytes.
  record->KeyRef[0] = container.AppID[0];
  record->KeyRef[1] = container.AppID[1];
  record->KeyRef[2] = container.ContainerID[0];
  record->KeyRef[3] = container.ContainerID[1];
  record->KeyRef[4] = answer[0];
  record->KeyRef[5] = answer[1];
  // The whole answer, KeyID included, goes to `pbData`, and its length replaces `*pulDataLen`.
  std::copy_n(answer.begin(), answerLen, pbData);
  *pulDataLen = answerLen;
  *phSessionKey = record.release();
  KIV_LOG_DEBUG("Kiv_RSAExportSessionKey end.", answerLen);
  return SAR_OK;
}

std::uint32_t Kiv_ExtRSAPubKeyOperation(KivDevice& device, const std::uint8_t* pRSAPubKeyBlob,
                                        const std::uint8_t* pbInput, std::uint32_t ulInputLen,
                                        std::uint8_t* pbOutput, std::uint32_t* pulOutputLen) {
  KIV_LOG_DEBUG("Kiv_ExtRSAPubKeyOperation begin.", 0);
  constexpr std::string_view kName = "Kiv_ExtRSAPubKeyOperation";
  if (pRSAPubKeyBlob == nullptr) return rsa::NullArgument(kName, "pRSAPubKeyBlob");
  if (pbInput == nullptr) return rsa::NullArgument(kName, "pbInput");
  if (pbOutput == nullptr) return rsa::NullArgument(kName, "pbOutput");
  if (pulOutputLen == nullptr) return rsa::NullArgument(kName, "pulOutputLen");
  std::optional<pemberx::RsaPublicKey> key;
  if (std::uint32_t rv = PublicKeyArgument(kName, pRSAPubKeyBlob, key); rv != SAR_OK) return rv;
  // The output is always one modulus long: 128 or 256 bytes.
  const std::uint32_t modulusLen = key->bitLen / 8;
  // The modulus is sent with the input, so its bytes are taken off the budget before the input
  // length is compared.
  if (ulInputLen > pemberx::kRsaPubOpBudget - modulusLen) {
    return rsa::InputTooLong(kName, ulInputLen);
  }
  // The caller's room is checked before the card is asked.
  if (const std::uint32_t rv = pemberx::CheckCapacity(modulusLen, pulOutputLen, kName);
      rv != SAR_OK) {
    return rv;
  }
  // The input may be plain text to encipher: the command data is wiped.
  std::array<std::uint8_t, kMaxModulusBytes> output{};
  std::uint32_t outputLen = 0;
  if (const std::uint32_t sw = pemberx::COS_ExtRSAPubKeyOperation(
          device.hCard, *key, {pbInput, ulInputLen}, std::span(output).first(modulusLen),
          outputLen);
      sw != 0) {
    return CommandFailure(cmd::kExtRSAPubKeyOperation, StatusTable::common, sw);
  }
  // Any answer shorter or longer than the modulus is refused before `pbOutput` is written.
  if (outputLen != modulusLen) {
    return rsa::AnswerLengthError(cmd::kExtRSAPubKeyOperation.logLine, outputLen);
  }
  std::copy_n(output.begin(), outputLen, pbOutput);
  *pulOutputLen = outputLen;
  KIV_LOG_DEBUG("Kiv_ExtRSAPubKeyOperation end.", outputLen);
  return SAR_OK;
}

std::uint32_t Kiv_ExtRSAPriKeyOperation(KivDevice& device, const std::uint8_t* pRSAPriKeyBlob,
                                        const std::uint8_t* pbInput, std::uint32_t ulInputLen,
                                        std::uint8_t* pbOutput, std::uint32_t* pulOutputLen) {
  KIV_LOG_DEBUG("Kiv_ExtRSAPriKeyOperation begin.", 0);
  constexpr std::string_view kName = "Kiv_ExtRSAPriKeyOperation";
  if (pRSAPriKeyBlob == nullptr) return rsa::NullArgument(kName, "pRSAPriKeyBlob");
  if (pbInput == nullptr) return rsa::NullArgument(kName, "pbInput");
  // `pbOutput` is not required: a null pointer turns the call into a length query below.
  if (pulOutputLen == nullptr) return rsa::NullArgument(kName, "pulOutputLen");
  const records::RsaPrivateKeyBlobEx record(pRSAPriKeyBlob, records::kRsaPrivateKeyBlobExSize);
  const std::optional<pemberx::RsaCrtKey> key = records::RsaCrtKeyOf(record);
  if (!key) return rsa::KeyInfoTypeError(kName, records::RsaBitLenOf(record.first<4>()));
  const std::uint32_t modulusLen = key->bitLen / 8;
  // The CRT key travels with the input as five values of `bitLen / 16` bytes each. That is 640
  // bytes for 2048 bits, and it comes off the budget.
  if (ulInputLen > pemberx::kRsaPriOpBudget - 5 * (key->bitLen / 16)) {
    return rsa::InputTooLong(kName, ulInputLen);
  }
  // The length query is answered only after the key and the input length were accepted. A bad key
  // fails even when only the size is asked.
  if (pbOutput == nullptr) {
    *pulOutputLen = modulusLen;
    KIV_LOG_DEBUG("Kiv_ExtRSAPriKeyOperation end. pbOutput == NULL", modulusLen);
    return SAR_OK;
  }
  // Each check happens before the card runs, so a short caller buffer costs no card command.
  if (const std::uint32_t rv = pemberx::CheckCapacity(modulusLen, pulOutputLen, kName);
      rv != SAR_OK) {
    return rv;
  }
  // The result may be deciphered plain text.
  pemberx::WipedBuffer output(kMaxModulusBytes);
  std::uint32_t outputLen = 0;
  // The card gets exactly `modulusLen` bytes of the wiped buffer as room.
  if (const std::uint32_t sw = pemberx::COS_ExtRSAPriKeyOperation(
          device.hCard, *key, {pbInput, ulInputLen}, std::span(output.data(), modulusLen),
          outputLen);
      sw != 0) {
    return CommandFailure(cmd::kExtRSAPriKeyOperation, StatusTable::common, sw);
  }
  if (outputLen != modulusLen) {
    return rsa::AnswerLengthError(cmd::kExtRSAPriKeyOperation.logLine, outputLen);
  }
  std::copy_n(output.data(), outputLen, pbOutput);
  *pulOutputLen = outputLen;
  KIV_LOG_DEBUG("Kiv_ExtRSAPriKeyOperation end.", outputLen);
  return SAR_OK;
}

std::uint32_t Kiv_RSAPriDecrypt(KivContainer& container, std::uint32_t ulKeySpec,
                                const std::uint8_t* pbInput, std::uint32_t ulInputLen,
                                std::uint8_t* pbOutput, std::uint32_t* pulOutputLen) {
  KIV_LOG_DEBUG("Kiv_RSAPriDecrypt begin.", 0);
  constexpr std::string_view kName = "Kiv_RSAPriDecrypt";
  if (pbInput == nullptr) return rsa::NullArgument(kName, "pbInput");
  if (pbOutput == nullptr) return rsa::NullArgument(kName, "pbOutput");
  if (pulOutputLen == nullptr) return rsa::NullArgument(kName, "pulOutputLen");
  // The input limit is the one used for signing.
  if (ulInputLen > pemberx::kMaxRsaSignInput) return rsa::InputTooLong(kName, ulInputLen);
  std::uint32_t bits = 0;
  bool remembered = false;
  // The length comes from the container if remembered, otherwise from the card. A failed card read
  // returns before any decryption is tried.
  if (std::uint32_t rv = ContainerKeyBits(container, ulKeySpec, bits, remembered); rv != SAR_OK) {
    return rv;
  }
  pemberx::WipedBuffer output(kMaxModulusBytes);
  std::uint32_t outputLen = 0;
  std::uint32_t sw = 0;
  // The loop runs at most twice. A second pass happens only when the first used a remembered
  // length and a fresh read from the card gives a different one.
  for (;;) {
    const std::uint32_t modulusLen = bits / 8;
    if (const std::uint32_t rv = pemberx::CheckCapacity(modulusLen, pulOutputLen, kName);
        rv != SAR_OK) {
      return rv;
    }
    outputLen = 0;
    sw = pemberx::COS_RSAPriDecrypt(container.pDev->hCard, ulKeySpec, pemberx::Ref4Of(container),
                                    bits, {pbInput, ulInputLen}, std::span(output.data(), modulusLen),
                                    outputLen);
    // Success needs both a zero status word and an answer exactly one modulus long.
    if (sw == 0 && outputLen == modulusLen) break;
    // Another handle may have put a key of another length into the
    // container since the length was read: read it again, and try once
    // more when it changed.
    if (!remembered) break;
    remembered = false;
    // The slot is cleared before the read, so a failing read leaves nothing remembered, and the
    // next call asks the card.
    container.rsaKeyBits[ulKeySpec != 0 ? 1 : 0] = 0;
    const std::uint32_t previous = bits;
    // A failure reading the container info is returned as it is, not as a decryption failure.
    if (std::uint32_t rv = ReadContainerKeyBits(container, ulKeySpec, bits); rv != SAR_OK) return rv;
    // An unchanged length means a retry would fail the same way, so the first failure is reported.
    if (bits == previous) break;
  }
  // This is reached with either a success from the loop or its last failure. `bits` may be the
  // newly read length.
  if (sw != 0 || outputLen != bits / 8) {
    // Read again by the next operation: the failure may stem from the key.
    container.rsaKeyBits[ulKeySpec != 0 ? 1 : 0] = 0;
    if (sw != 0) return CommandFailure(cmd::kRSAPriDecrypt, StatusTable::common, sw);
    return rsa::AnswerLengthError(cmd::kRSAPriDecrypt.logLine, outputLen);
  }
  // Only a full modulus-length result is copied out, and the wiped buffer is cleared when `output`
  // goes out of scope.
  std::copy_n(output.data(), outputLen, pbOutput);
  *pulOutputLen = outputLen;
  KIV_LOG_DEBUG("Kiv_RSAPriDecrypt end.", outputLen);
  return SAR_OK;
}
