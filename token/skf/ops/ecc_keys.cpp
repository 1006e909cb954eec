// SM2 key pairs: generated in a container or for the host, imported
// enveloped or plain.
#include "ecc_ops.h"

#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "ecc_support.h"
#include "wiped_buffer.h"

#include <array>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;
namespace ecc = pemberx::ecc;
namespace records = pemberx::records;

// X (32), Y (32) of a new pair.
constexpr std::size_t kPairAnswer = 64;
// X, Y and the private key (32) of a pair for the host.
constexpr std::size_t kHostPairAnswer = 96;

// The public key of a generation answer into the caller's record.
std::uint32_t TakePublicKey(std::span<const std::uint8_t> answer, std::string_view command,
                            std::uint8_t* pBlob) {
  // A generation answer that FillEccPublicKey rejects is reported as a bad answer, logged with the
  // answer's length.
  if (!records::FillEccPublicKey(ecc::PublicBlobOut(pBlob), answer)) {
    return ecc::BadAnswer(command, answer.size());
  }
  return SAR_OK;
}

}  // namespace

// container.ForgetKeyBits() runs before the argument check, so it takes effect even when a NULL
// pBlob refuses the call.
std::uint32_t Kiv_GenECCKeyPair(KivContainer& container, std::uint8_t* pBlob) {
  container.ForgetKeyBits();
  KIV_LOG_DEBUG("Kiv_GenECCKeyPair begin.", 0);
  if (ecc::MissingArgument("Kiv_GenECCKeyPair", {{pBlob, "pBlob"}})) return SAR_INVALIDPARAMERR;
  // Room for X and Y only. TakePublicKey receives just the answerLen bytes the card returned.
  std::array<std::uint8_t, kPairAnswer> answer{};
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw =
          pemberx::COS_GenECCKeyPair(container.pDev->hCard, pemberx::Ref4Of(container),
                                     records::kSm2BitLen, answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kGenECCKeyPair, StatusTable::common, sw);
  }
  if (std::uint32_t rv = TakePublicKey(std::span(answer).first(answerLen), "COS_GenECCKeyPair.",
                                       pBlob);
      rv != SAR_OK) {
    return rv;
  }
  KIV_LOG_DEBUG("Kiv_GenECCKeyPair end.", 0);
  return SAR_OK;
}

// The same as Kiv_GenECCKeyPair, with keySpec passed to the card to choose which of the
// container's pairs is generated.
std::uint32_t Kiv_GenECCKeyPairEx(KivContainer& container, std::uint32_t keySpec,
                                  std::uint8_t* pBlob) {
  container.ForgetKeyBits();
  KIV_LOG_DEBUG("Kiv_GenECCKeyPairEx begin.", keySpec);
  if (ecc::MissingArgument("Kiv_GenECCKeyPairEx", {{pBlob, "pBlob"}})) return SAR_INVALIDPARAMERR;
  std::array<std::uint8_t, kPairAnswer> answer{};
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw =
          pemberx::COS_GenECCKeyPairEx(container.pDev->hCard, keySpec, pemberx::Ref4Of(container),
                                       records::kSm2BitLen, answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kGenECCKeyPairEx, StatusTable::common, sw);
  }
  if (std::uint32_t rv = TakePublicKey(std::span(answer).first(answerLen),
                                       "COS_GenECCKeyPairEx.", pBlob);
      rv != SAR_OK) {
    return rv;
  }
  KIV_LOG_DEBUG("Kiv_GenECCKeyPairEx end.", 0);
  return SAR_OK;
}

// The pair is generated for the host and written into the caller's two records, in the
// container-free command on the device's card.
std::uint32_t Kiv_GenExtECCKey(KivDevice& device, std::uint8_t* pPubKey, std::uint8_t* pPriKey) {
  KIV_LOG_DEBUG("Kiv_GenExtECCKey begin.", 0);
  if (ecc::MissingArgument("Kiv_GenExtECCKey", {{pPubKey, "pPubKey"}, {pPriKey, "pPriKey"}})) {
    return SAR_INVALIDPARAMERR;
  }
  // The answer carries the private key: wiped when it goes.
  pemberx::WipedBuffer answer(kHostPairAnswer);
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw = pemberx::COS_GeneExtECCKey(
          device.hCard, std::span(answer.data(), answer.size()), answerLen);
      sw != 0) {
    return CommandFailure(cmd::kGeneExtECCKey, StatusTable::common, sw);
  }
  // Fewer than 96 bytes cannot hold X, Y and the private key. Bytes beyond 96 are not read.
  if (answerLen < kHostPairAnswer) return ecc::BadAnswer("COS_GeneExtECCKey.", answerLen);
  const std::span<const std::uint8_t> pair(answer.data(), kHostPairAnswer);
  // Bytes 0 to 63 are X and Y; the 32 bytes from offset 64 are the private key.
  records::FillEccPublicKey(ecc::PublicBlobOut(pPubKey), pair.first(kPairAnswer));
  records::FillEccPrivateKey(
      records::EccPrivateKeyBlobOut(pPriKey, records::kEccPrivateKeyBlobSize),
      pemberx::Bytes32(pair.subspan(kPairAnswer, 32)));
  KIV_LOG_DEBUG("Kiv_GenExtECCKey end.", 0);
  return SAR_OK;
}

// container.ForgetKeyBits() again runs first. The enveloped blob's cipher length is bounded by
// kMaxImportEccCipherLen before anything is sent.
std::uint32_t Kiv_ImportECCKeyPair(KivContainer& container, const std::uint8_t* pEnvelopedKeyBlob) {
  container.ForgetKeyBits();
  KIV_LOG_DEBUG("Kiv_ImportECCKeyPair begin.", 0);
  if (ecc::MissingArgument("Kiv_ImportECCKeyPair", {{pEnvelopedKeyBlob, "pEnvelopedKeyBlob"}})) {
    return SAR_INVALIDPARAMERR;
  }
  const std::optional<pemberx::EnvelopedEccKey> key =
      records::EnvelopedEccKeyOf(pEnvelopedKeyBlob, kMaxImportEccCipherLen);
  if (!key) {
    // The logged length is read from the cipher record found at offset kEnvCipherBlob inside the
    // envelope.
    return ecc::TooLong(
        "Kiv_ImportECCKeyPair. CipherLen",
        records::EccCipherLenOf(std::span<const std::uint8_t, records::kEccCipherBlobHeaderSize>(
            pEnvelopedKeyBlob + records::kEnvCipherBlob, records::kEccCipherBlobHeaderSize)));
  }
  if (const std::uint32_t sw =
          pemberx::COS_ImportECCKeyPair(container.pDev->hCard, pemberx::Ref4Of(container), *key);
      sw != 0) {
    return CommandFailure(cmd::kImportECCKeyPair, StatusTable::common, sw);
  }
  KIV_LOG_DEBUG("Kiv_ImportECCKeyPair end.", 0);
  return SAR_OK;
}

// This imports a plain public and private key into the container's pair chosen by keySpec, again
// after ForgetKeyBits and before any argument check.
std::uint32_t Kiv_ImportECCKeyPairEx(KivContainer& container, std::uint32_t keySpec,
                                     const std::uint8_t* pPubKey, const std::uint8_t* pPriKey) {
  container.ForgetKeyBits();
  KIV_LOG_DEBUG("Kiv_ImportECCKeyPairEx begin.", keySpec);
  if (ecc::MissingArgument("Kiv_ImportECCKeyPairEx", {{pPubKey, "PubKey"}, {pPriKey, "PriKey"}})) {
    return SAR_INVALIDPARAMERR;
  }
  if (const std::uint32_t sw = pemberx::COS_ImportECCKeyPairEx(
          container.pDev->hCard, keySpec, pemberx::Ref4Of(container),
          records::EccPublicKeyOf(ecc::PublicBlob(pPubKey)),
          records::EccPrivateKeyOf(ecc::PrivateBlob(pPriKey)));
      sw != 0) {
    return CommandFailure(cmd::kImportECCKeyPairEx, StatusTable::common, sw);
  }
  KIV_LOG_DEBUG("Kiv_ImportECCKeyPairEx end.", 0);
  return SAR_OK;
}
