// The three calls of the SM2 key agreement. The sponsor keeps an agreement
// record (its container, algorithm and identity) between its two calls;
// each side ends with a session key of the card.
#include "ecc_ops.h"

#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "ecc_support.h"
#include "handle_registry.h"

#include <algorithm>
#include <array>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;
namespace ecc = pemberx::ecc;
namespace records = pemberx::records;

// 4 bytes not read, X (32), Y (32) of the temporary key.
constexpr std::size_t kTempKeyAnswer = 68;
// The temporary key, 2 bytes not read, KeyID (2).
constexpr std::size_t kDataAndKeyAnswer = 72;
// The 68-byte temporary-key answer, 2 unread bytes, then KeyID at bytes 70 and 71.
constexpr std::size_t kDataAndKeyKeyId = 70;
// 2 bytes not read, KeyID (2).
constexpr std::size_t kKeyAnswer = 4;
// KeyID follows the 2 unread bytes, at bytes 2 and 3.
constexpr std::size_t kKeyKeyId = 2;
// Room for answers a little longer than the card needs to give.
constexpr std::size_t kAnswerRoom = 256;

// ERROR "<what>" with the length and SAR_INVALIDPARAMERR for an identity
// over 32 bytes.
bool IdTooLong(std::string_view what, std::uint32_t length) {
  // Logs the rejected length as the record's value, so the trace shows how long the identity was.
  if (length <= kMaxAgreementIdLen) return false;
  KIV_LOG_ERROR(what, length);
  return true;
}

// The temporary public key after the 4 leading answer bytes.
bool TakeTempKey(std::span<const std::uint8_t> answer, std::uint8_t* pTempPubKey) {
  // The size check comes first, so the subspan past the leading bytes is always in range;
  // FillEccPublicKey may still refuse the key.
  return answer.size() >= kTempKeyAnswer &&
         records::FillEccPublicKey(ecc::PublicBlobOut(pTempPubKey),
                                   answer.subspan(records::kAnswerLead));
}

}  // namespace

std::uint32_t Kiv_GenerateAgreementDataWithECC(KivContainer& container, std::uint32_t ulAlgId,
                                               std::uint8_t* pTempPubKey, const std::uint8_t* pbID,
                                               std::uint32_t ulIDLen,
                                               KivAgreement** phAgreementHandle) {
  KIV_LOG_DEBUG("Kiv_GenerateAgreementDataWithECC begin.", ulAlgId);
  if (ecc::MissingArgument("Kiv_GenerateAgreementDataWithECC",
                           {{pTempPubKey, "pTempPubKey"},
                            {pbID, "pbID"},
                            {phAgreementHandle, "phAgreementHandle"}})) {
    return SAR_INVALIDPARAMERR;
  }
  // The identity is checked before anything is allocated.
  if (IdTooLong("COS_GenerateAgreementDataWithECC.ulIDLen > 32", ulIDLen)) {
    return SAR_INVALIDPARAMERR;
  }
  // The owner frees the agreement on every early return below; only release hands it to the
  // caller.
  pemberx::HandleOwner<KivAgreement> agreement = pemberx::NewHandle<KivAgreement>();
  if (!agreement) {
    KIV_LOG_ERROR("COS_GenerateAgreementDataWithECC->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  agreement->pDev = container.pDev;
  agreement->ulAlgID = ulAlgId;
  // The device, application and container identifiers are kept so Kiv_GenerateKeyWithECC can
  // rebuild the card reference from the agreement alone, without the container.
  std::copy_n(container.AppID, 2, agreement->AppID);
  std::copy_n(container.ContainerID, 2, agreement->ContainerID);
  agreement->ulIDLen = ulIDLen;
  // ulIDLen was bounded by the check above, so this copy stays within the limit.
  std::copy_n(pbID, ulIDLen, agreement->ID);

  std::array<std::uint8_t, kAnswerRoom> answer{};
  std::uint32_t answerLen = 0;
  // The card answer goes into a zeroed 256-byte buffer; answerLen reports how much of it the card
  // filled.
  if (const std::uint32_t sw = pemberx::COS_GenerateAgreementDataWithECC(
          container.pDev->hCard, pemberx::Ref4Of(container), ulAlgId, answer, answerLen);
      sw != 0) {
    // Status words are mapped through the common table; the agreement owned above is freed on this
    // return.
    return CommandFailure(cmd::kGenerateAgreementDataWithECC, StatusTable::common, sw);
  }
  // Only the answerLen bytes the card gave are parsed; a short or unparsable answer logs its
  // length and fails.
  if (!TakeTempKey(std::span(answer).first(answerLen), pTempPubKey)) {
    return ecc::BadAnswer("COS_GenerateAgreementDataWithECC.", answerLen);
  }
  *phAgreementHandle = agreement.release();
  // The handle has already been handed out; nothing after this point can fail.
  KIV_LOG_DEBUG("Kiv_GenerateAgreementDataWithECC end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_GenerateAgreementDataAndKeyWithECC(
    KivContainer& container, std::uint32_t ulAlgId, const std::uint8_t* pSponsorPubKey,
    const std::uint8_t* pSponsorTempPubKey, std::uint8_t* pTempPubKey, const std::uint8_t* pbID,
    std::uint32_t ulIDLen, const std::uint8_t* pbSponsorID, std::uint32_t ulSponsorIDLen,
    KivSessionKey** phKeyHandle) {
  KIV_LOG_DEBUG("Kiv_GenerateAgreementDataAndKeyWithECC begin.", ulAlgId);
  if (ecc::MissingArgument("Kiv_GenerateAgreementDataAndKeyWithECC",
                           {{pSponsorPubKey, "pSponsorPubKey"},
                            {pSponsorTempPubKey, "pSponsorTempPubKey"},
                            {pTempPubKey, "pTempPubKey"},
                            {pbID, "pbID"},
                            {pbSponsorID, "pbSponsorID"},
                            {phKeyHandle, "phKeyHandle"}})) {
    return SAR_INVALIDPARAMERR;
  }
  // Both identities are checked before the key is allocated; with both too long only the first is
  // logged.
  if (IdTooLong("Kiv_GenerateAgreementDataAndKeyWithECC.ulIDLen > 32", ulIDLen) ||
      IdTooLong("Kiv_GenerateAgreementDataAndKeyWithECC.ulSponsorIDLen > 32", ulSponsorIDLen)) {
    return SAR_INVALIDPARAMERR;
  }
  pemberx::HandleOwner<KivSessionKey> key = pemberx::NewHandle<KivSessionKey>();
  if (!key) {
    KIV_LOG_ERROR("Kiv_GenerateAgreementDataAndKeyWithECC->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  // The reference is taken once and used both for the command and for the session key record.
  const pemberx::Ref4 ref = pemberx::Ref4Of(container);
  std::array<std::uint8_t, kAnswerRoom> answer{};
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw = pemberx::COS_GenerateAgreementDataAndKeyWithECC(
          container.pDev->hCard, ref, ulAlgId,
          records::EccPublicKeyOf(ecc::PublicBlob(pSponsorPubKey)),
          records::EccPublicKeyOf(ecc::PublicBlob(pSponsorTempPubKey)),
          ecc::Bytes(pbSponsorID, ulSponsorIDLen), ecc::Bytes(pbID, ulIDLen), answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kGenerateAgreementDataAndKeyWithECC, StatusTable::common, sw);
  }
  const std::span<const std::uint8_t> got = std::span(answer).first(answerLen);
  // 72 bytes are needed here although TakeTempKey alone accepts 68, because the KeyID sits at
  // bytes 70 and 71.
  if (got.size() < kDataAndKeyAnswer || !TakeTempKey(got, pTempPubKey)) {
    return ecc::BadAnswer("COS_GenerateAgreementDataAndKeyWithECC.", answerLen);
  }
  // The fixed subspan reads bytes 70 and 71, covered by the 72-byte check above.
  ecc::SetSessionKey(*key, container.pDev, ulAlgId, ref, got.subspan<kDataAndKeyKeyId, 2>());
  *phKeyHandle = key.release();
  KIV_LOG_DEBUG("Kiv_GenerateAgreementDataAndKeyWithECC end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_GenerateKeyWithECC(KivAgreement& agreement, const std::uint8_t* pPubKey,
                                     const std::uint8_t* pTempPubKey, const std::uint8_t* pbID,
                                     std::uint32_t ulIDLen, KivSessionKey** phKeyHandle) {
  KIV_LOG_DEBUG("Kiv_GenerateKeyWithECC begin.", 0);
  if (ecc::MissingArgument("Kiv_GenerateKeyWithECC", {{pPubKey, "pPubKey"},
                                                      {pTempPubKey, "pTempPubKey"},
                                                      {pbID, "pbID"},
                                                      {phKeyHandle, "phKeyHandle"}})) {
    return SAR_INVALIDPARAMERR;
  }
  if (IdTooLong("Kiv_GenerateKeyWithECC.ulIDLen > 32", ulIDLen)) return SAR_INVALIDPARAMERR;
  // The owner frees this key if the command or answer check below fails.
  pemberx::HandleOwner<KivSessionKey> key = pemberx::NewHandle<KivSessionKey>();
  if (!key) {
    KIV_LOG_ERROR("Kiv_GenerateKeyWithECC.phSesKey == NULL", 0);
    return SAR_UNKNOWNERR;
  }
  // The sponsor's identity as the agreement kept it (never over 32 bytes).
  const std::uint32_t sponsorIdLen = std::min<std::uint32_t>(agreement.ulIDLen, kMaxAgreementIdLen);
  // Card reference and device both come from the agreement record, so the container need not still
  // be open.
  const pemberx::Ref4 ref = ecc::Ref4Of(agreement);
  std::array<std::uint8_t, kAnswerRoom> answer{};
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw = pemberx::COS_GenerateKeyWithECC(
          agreement.pDev->hCard, ref, agreement.ulAlgID,
          records::EccPublicKeyOf(ecc::PublicBlob(pPubKey)),
          records::EccPublicKeyOf(ecc::PublicBlob(pTempPubKey)), ecc::Bytes(pbID, ulIDLen),
          std::span<const std::uint8_t>(agreement.ID, sponsorIdLen), answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kGenerateKeyWithECC, StatusTable::common, sw);
  }
  // Only 4 bytes are required: 2 unread bytes, then the KeyID at bytes 2 and 3.
  if (answerLen < kKeyAnswer) return ecc::BadAnswer("COS_GenerateKeyWithECC.", answerLen);
  ecc::SetSessionKey(*key, agreement.pDev, agreement.ulAlgID, ref,
                     std::span<const std::uint8_t>(answer).subspan<kKeyKeyId, 2>());
  *phKeyHandle = key.release();
  KIV_LOG_DEBUG("Kiv_GenerateKeyWithECC end.", 0);
  return SAR_OK;
}
