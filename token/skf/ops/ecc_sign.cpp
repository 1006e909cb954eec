// SM2 signatures on the card: signing with the container's signing key,
// verifying with a caller's public key.
#include "ecc_ops.h"

#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "ecc_support.h"

#include <array>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;
namespace ecc = pemberx::ecc;
namespace records = pemberx::records;

// 4 bytes not read, r (32), s (32).
constexpr std::size_t kSignatureAnswer = 68;

}  // namespace

std::uint32_t Kiv_ECCSignData(KivContainer& container, const std::uint8_t* pbData,
                              std::uint32_t ulDataLen, std::uint8_t* pSignature) {
  KIV_LOG_DEBUG("Kiv_ECCSignData begin.", ulDataLen);
  if (ecc::MissingArgument("Kiv_ECCSignData", {{pbData, "pbData"}, {pSignature, "pSignature"}})) {
    return SAR_INVALIDPARAMERR;
  }
  // The length is checked after the pointers, so a 509-byte digest gives SAR_INDATALENERR and no
  // command is sent.
  if (ulDataLen > kMaxEccSignDataLen) return ecc::TooLong("Kiv_ECCSignData. ulDataLen", ulDataLen);
  // The card signs the digest with the signing key of the container named by its Ref4. The answer
  // is cut to the length the card reports, then unpacked into the caller's 128-byte signature
  // record.
  std::array<std::uint8_t, kSignatureAnswer> answer{};
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw =
          pemberx::COS_ECCSignData(container.pDev->hCard, pemberx::Ref4Of(container),
                                   ecc::Bytes(pbData, ulDataLen), answer, answerLen);
      sw != 0) {
    // A non-zero status word is mapped through the common table, and pSignature is not written on
    // this path.
    return CommandFailure(cmd::kECCSignData, StatusTable::common, sw);
  }
  if (!records::FillEccSignature(
          records::EccSignatureBlobOut(pSignature, records::kEccSignatureBlobSize),
          std::span(answer).first(answerLen))) {
    // If FillEccSignature refuses the answer, the result is SAR_CARD_STATUS_ERR, with the card's
    // reported length logged.
    return ecc::BadAnswer("COS_ECCSignData.", answerLen);
  }
  KIV_LOG_DEBUG("Kiv_ECCSignData end.", 0);
  return SAR_OK;
}

// The card does the check, and only a status word comes back. SAR_OK therefore means the card
// accepted r and s for this digest and this public key.
std::uint32_t Kiv_ECCVerify(KivDevice& device, const std::uint8_t* pPubKey,
                            const std::uint8_t* pbData, std::uint32_t ulDataLen,
                            const std::uint8_t* pSignature) {
  KIV_LOG_DEBUG("Kiv_ECCVerify begin.", ulDataLen);
  if (ecc::MissingArgument("Kiv_ECCVerify", {{pPubKey, "pPubKey"},
                                             {pbData, "pbData"},
                                             {pSignature, "pSignature"}})) {
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen > kMaxEccVerifyDataLen) return ecc::TooLong("Kiv_ECCVerify. ulDataLen", ulDataLen);
  // The record's r and s are pulled out first because the command takes them as separate values,
  // next to the public key's coordinates.
  const records::EccSignature signature = records::EccSignatureOf(ecc::SignatureBlob(pSignature));
  if (const std::uint32_t sw = pemberx::COS_ECCVerify(
          device.hCard, records::EccPublicKeyOf(ecc::PublicBlob(pPubKey)),
          ecc::Bytes(pbData, ulDataLen), signature.r, signature.s);
      sw != 0) {
    // A signature the card rejects arrives here as a non-zero status word.
    return CommandFailure(cmd::kECCVerify, StatusTable::common, sw);
  }
  KIV_LOG_DEBUG("Kiv_ECCVerify end.", 0);
  return SAR_OK;
}
