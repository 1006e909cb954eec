// SM2 encryption and decryption: with caller keys, with a container key,
// and the session key the card makes for a caller's public key.
#include "ecc_ops.h"

#include "caller_buffer.h"
#include "cos/byte_order.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "ecc_support.h"
#include "handle_registry.h"
#include "transport.h"
#include "wiped_buffer.h"

#include <algorithm>
#include <optional>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;
namespace ecc = pemberx::ecc;
namespace records = pemberx::records;

// Room for any answer of one exchange.
constexpr std::size_t kAnswerRoom = pemberx::kReceiveLimit;
// The plaintext answer of a decryption with a caller key: its length (4,
// big-endian), then the plaintext.
constexpr std::size_t kPlainLengthField = 4;
// The KeyID after the ciphertext of a session-key answer.
constexpr std::size_t kKeyIdSize = 2;

// A fixed-size view of the record's header, used only to read the CipherLen that is logged when
// EccCipherOf refuses the record.
std::span<const std::uint8_t, records::kEccCipherBlobHeaderSize> CipherHeader(
    const std::uint8_t* blob) {
  return std::span<const std::uint8_t, records::kEccCipherBlobHeaderSize>(
      blob, records::kEccCipherBlobHeaderSize);
}

}  // namespace

// The flow is: check the arguments, bound the plaintext, send it with the caller's public key,
// then parse the answer as a cipher record for ulPlainLen bytes and write it into pCipher. Nothing
// is sent for a refused argument or length.
std::uint32_t Kiv_ExtECCEncrypt(KivDevice& device, const std::uint8_t* pPubKey,
                                const std::uint8_t* pbPlain, std::uint32_t ulPlainLen,
                                std::uint8_t* pCipher) {
  KIV_LOG_DEBUG("Kiv_ExtECCEncrypt begin.", ulPlainLen);
  if (ecc::MissingArgument("Kiv_ExtECCEncrypt", {{pPubKey, "pPubKey"},
                                                 {pbPlain, "pbPlain"},
                                                 {pCipher, "pCipher"}})) {
    return SAR_INVALIDPARAMERR;
  }
  if (ulPlainLen > kMaxExtEccPlainLen) {
    return ecc::TooLong("Kiv_ExtECCEncrypt. ulPlainLen", ulPlainLen);
  }
  // kReceiveLimit bytes hold any answer of one exchange, whatever the plaintext length.
  std::vector<std::uint8_t> answer(kAnswerRoom);
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw = pemberx::COS_ExtECCEncrypt(
          device.hCard, records::EccPublicKeyOf(ecc::PublicBlob(pPubKey)),
          ecc::Bytes(pbPlain, ulPlainLen), answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kExtECCEncrypt, StatusTable::common, sw);
  }
  // The record holds 164 + ulPlainLen bytes, and C2 is as long as the plain text.
  const std::span<const std::uint8_t> got(answer.data(), answerLen);
  const std::optional<records::EccCipherAnswer> parsed =
      records::ParseEccCipherAnswer(got, ulPlainLen);
  // A ciphertext whose length differs from the plaintext is taken as a bad answer, and pCipher is
  // left untouched.
  if (!parsed || parsed->cipherLen != ulPlainLen) {
    return ecc::BadAnswer("COS_ExtECCEncrypt.", answerLen);
  }
  records::FillEccCipher(pCipher, got, *parsed);
  KIV_LOG_DEBUG("Kiv_ExtECCEncrypt end.", parsed->cipherLen);
  return SAR_OK;
}

std::uint32_t Kiv_ExtECCDecrypt(KivDevice& device, const std::uint8_t* pPriKey,
                                const std::uint8_t* pCipher, std::uint8_t* pbPlain,
                                std::uint32_t* pulPlainLen) {
  KIV_LOG_DEBUG("Kiv_ExtECCDecrypt begin.", 0);
  if (ecc::MissingArgument("Kiv_ExtECCDecrypt", {{pPriKey, "pPriKey"},
                                                 {pCipher, "pCipher"},
                                                 {pbPlain, "pbPlain"},
                                                 {pulPlainLen, "pulPlainLen"}})) {
    return SAR_INVALIDPARAMERR;
  }
  // EccCipherOf returns nothing when the record's CipherLen exceeds kMaxExtEccDecryptCipherLen.
  // That case is reported as too long, with the header's length in the log.
  const std::optional<pemberx::EccCipher> cipher =
      records::EccCipherOf(pCipher, kMaxExtEccDecryptCipherLen);
  if (!cipher) {
    return ecc::TooLong("Kiv_ExtECCDecrypt. CipherLen",
                        records::EccCipherLenOf(CipherHeader(pCipher)));
  }
  const records::EccPrivateKeyBlob priKey = ecc::PrivateBlob(pPriKey);
  // The answer carries the plaintext, so it is staged in a buffer that is wiped when it goes.
  pemberx::WipedBuffer answer(kAnswerRoom);
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw = pemberx::COS_ExtECCDecrypt(
          device.hCard, records::EccPrivateBitLenOf(priKey), records::EccPrivateKeyOf(priKey),
          *cipher, std::span(answer.data(), answer.size()), answerLen);
      sw != 0) {
    // Failures of this command are mapped through the sealData table, not the common one used by
    // the other commands here.
    return CommandFailure(cmd::kExtECCDecrypt, StatusTable::sealData, sw);
  }
  // The card's length must be covered by its answer and by the plain text
  // the caller can expect: no more than the ciphertext.
  if (answerLen < kPlainLengthField) return ecc::BadAnswer("COS_ExtECCDecrypt.", answerLen);
  // The first 4 bytes hold the plaintext length, big-endian.
  const std::uint32_t plainLen =
      pemberx::ReadUInt32BE(std::span<const std::uint8_t, 4>(answer.data(), 4));
  // The length must fit both the answer and the ciphertext. With answerLen 36, a plainLen of 32
  // passes; a plainLen of 33 exceeds 36 − 4 and is refused.
  if (plainLen > answerLen - kPlainLengthField || plainLen > cipher->cipher.size()) {
    return ecc::BadAnswer("COS_ExtECCDecrypt.", answerLen);
  }
  // Only the plaintext goes to the caller; the 4-byte length field in front of it is skipped.
  if (const std::uint32_t rv =
          pemberx::HandOut(std::span<const std::uint8_t>(answer.data() + kPlainLengthField, plainLen),
                           pbPlain, pulPlainLen, "Kiv_ExtECCDecrypt.");
      rv != SAR_OK) {
    return rv;
  }
  KIV_LOG_DEBUG("Kiv_ExtECCDecrypt end.", plainLen);
  return SAR_OK;
}

// This decrypts with the container's key chosen by keySpec on the container's card. The caller's
// record is bounded by kMaxIntEccDecryptCipherLen.
std::uint32_t Kiv_ECCPriDecrypt(KivContainer& container, std::uint32_t keySpec,
                                const std::uint8_t* pCipher, std::uint8_t* pbPlain,
                                std::uint32_t* pulPlainLen) {
  KIV_LOG_DEBUG("Kiv_ECCPriDecrypt begin.", keySpec);
  if (ecc::MissingArgument("Kiv_ECCPriDecrypt", {{pCipher, "pCipher"},
                                                 {pbPlain, "pbPlain"},
                                                 {pulPlainLen, "pulPlainLen"}})) {
    return SAR_INVALIDPARAMERR;
  }
  // Only 164 + CipherLen bytes of the caller's record are read; the card's
  // 512-byte area is zero after the cipher.
  const std::optional<pemberx::EccCipher> cipher =
      records::EccCipherOf(pCipher, kMaxIntEccDecryptCipherLen);
  if (!cipher) {
    return ecc::TooLong("Kiv_ECCPriDecrypt. CipherLen",
                        records::EccCipherLenOf(CipherHeader(pCipher)));
  }
  const auto cipherLen = static_cast<std::uint32_t>(cipher->cipher.size());
  // The answer buffer is the card's cipher area size and is wiped, since it holds the plaintext.
  pemberx::WipedBuffer answer(records::kEccCipherAreaSize);
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw = pemberx::COS_ECCPriDecrypt(
          container.pDev->hCard, keySpec, pemberx::Ref4Of(container), *cipher,
          std::span(answer.data(), answer.size()), answerLen);
      sw != 0) {
    return CommandFailure(cmd::kECCPriDecrypt, StatusTable::common, sw);
  }
  // The plain text is never longer than the cipher; the real length goes
  // back.
  if (answerLen > cipherLen) return ecc::BadAnswer("COS_ECCPriDecrypt.", answerLen);
  // HandOut receives the card's actual answer length, which may be shorter than the ciphertext.
  if (const std::uint32_t rv =
          pemberx::HandOut(std::span<const std::uint8_t>(answer.data(), answerLen), pbPlain,
                           pulPlainLen, "Kiv_ECCPriDecrypt.");
      rv != SAR_OK) {
    return rv;
  }
  KIV_LOG_DEBUG("Kiv_ECCPriDecrypt end.", answerLen);
  return SAR_OK;
}

// The handle is allocated before the command, so an allocation failure sends nothing, and a failed
// command frees the handle without releasing it.
std::uint32_t Kiv_ECCExportSessionKey(KivContainer& container, std::uint32_t ulAlgId,
                                      const std::uint8_t* pPubKey, std::uint8_t* pData,
                                      KivSessionKey** phSessionKey) {
  KIV_LOG_DEBUG("Kiv_ECCExportSessionKey begin.", ulAlgId);
  if (ecc::MissingArgument("Kiv_ECCExportSessionKey", {{pPubKey, "pPubKey"},
                                                       {pData, "pData"},
                                                       {phSessionKey, "phSessionKey"}})) {
    return SAR_INVALIDPARAMERR;
  }
  pemberx::HandleOwner<KivSessionKey> key = pemberx::NewHandle<KivSessionKey>();
  if (!key) {
    KIV_LOG_ERROR("Kiv_ECCExportSessionKey->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  const pemberx::Ref4 ref = pemberx::Ref4Of(container);
  std::vector<std::uint8_t> answer(kAnswerRoom);
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw = pemberx::COS_ECCExportSessionKey(
          container.pDev->hCard, ref, records::EccPublicKeyOf(ecc::PublicBlob(pPubKey)), ulAlgId,
          answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kECCExportSessionKey, StatusTable::common, sw);
  }
  const std::span<const std::uint8_t> got(answer.data(), answerLen);
  const std::optional<records::EccCipherAnswer> parsed =
      records::ParseEccCipherAnswer(got, kMaxSessionKeyCipherLen);
  // After the cipher record the answer must still hold the 2-byte KeyID. If the record used 180
  // bytes, an answer of 182 passes and one of 181 is refused.
  if (!parsed || got.size() - parsed->size < kKeyIdSize) {
    return ecc::BadAnswer("COS_ECCExportSessionKey.", answerLen);
  }
  records::FillEccCipher(pData, got, *parsed);
  // The session-key handle keeps the container's device, the algorithm, the container reference
  // and the KeyID that follows the record; any bytes beyond those two are ignored.
  ecc::SetSessionKey(*key, container.pDev, ulAlgId, ref,
                     got.subspan(parsed->size).first<kKeyIdSize>());
  *phSessionKey = key.release();
  KIV_LOG_DEBUG("Kiv_ECCExportSessionKey end.", 0);
  return SAR_OK;
}
