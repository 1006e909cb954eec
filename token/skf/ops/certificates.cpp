// Storing and reading the certificates of a container's two key pairs.
#include "card_refs.h"
#include "container_ops.h"
#include "cos/byte_order.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "kiv_log.h"
#include "skf/skf_results.h"

#include <algorithm>
#include <array>
#include <span>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;

// The export answer: length (4, little-endian) and the certificate.
constexpr std::size_t kCertAnswerSize = 4096;
// The card's answer must hold at least this length field before the certificate length can be
// read.
constexpr std::size_t kCertLengthField = 4;

}  // namespace

std::uint32_t Kiv_ImportCertificate(KivContainer& container, std::uint32_t bSignFlag,
                                    const std::uint8_t* pbCert, std::uint32_t ulCertLen) {
  KIV_LOG_DEBUG("Kiv_ImportCertificate begin.", 0);
  // A length of 0 is accepted as long as pbCert is given; only the upper bound is checked here.
  if (pbCert == nullptr) {
    KIV_LOG_ERROR("Kiv_ImportCertificate. pbCert == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  if (ulCertLen > kMaxImportCertLen) {
    KIV_LOG_ERROR("Kiv_ImportCertificate. ulCertLen", ulCertLen);
    return SAR_INDATALENERR;
  }
  const std::span<const std::uint8_t> cert(pbCert, ulCertLen);
  KIV_LOG_DEBUG("Kiv_ImportCertificate cert type.", bSignFlag);
  Kiv_LogHex(kivlog::kDebug, __FILE__, __LINE__, "Kiv_ImportCertificate cert content", cert, 0);
  // The container is named by AppID then ContainerID, and bSignFlag is passed to the card as
  // given.
  if (const std::uint32_t sw = pemberx::COS_ImportCertificate(
          container.pDev->hCard, pemberx::Ref4Of(container), bSignFlag, cert);
      sw != 0) {
    return CommandFailure(cmd::kImportCertificate, StatusTable::common, sw);
  }
  KIV_LOG_DEBUG("Kiv_ImportCertificate end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_ExportCertificate(KivContainer& container, std::uint32_t bSignFlag,
                                    std::uint8_t* pbCert, std::uint32_t* pulCertLen) {
  KIV_LOG_DEBUG("Kiv_ExportCertificate begin.", 0);
  if (pulCertLen == nullptr) {
    KIV_LOG_ERROR("Kiv_ExportCertificate. pulCertLen == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  // The command is sent on every call, including a length-only query, because the length comes
  // only from the card's answer.
  std::array<std::uint8_t, kCertAnswerSize> answer{};
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw = pemberx::COS_ExportCertificate(
          container.pDev->hCard, bSignFlag, pemberx::Ref4Of(container), answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kExportCertificate, StatusTable::common, sw);
  }
  if (answerLen < kCertLengthField) {
    KIV_LOG_ERROR("COS_ExportCertificate. answer length", answerLen);
    return SAR_CARD_STATUS_ERR;
  }
  // The length is read little-endian from the first four bytes of the answer.
  const std::uint32_t certLen =
      pemberx::ReadUInt32LE(std::span<const std::uint8_t>(answer).first<kCertLengthField>());
  // The length field must not claim bytes that never came.
  if (certLen > answerLen - kCertLengthField) {
    // For example, a 100-byte answer allows a certLen of at most 96; a certLen of 97 is refused
    // here.
    KIV_LOG_ERROR("COS_ExportCertificate. length field beyond the answer", certLen);
    return SAR_CARD_STATUS_ERR;
  }
  // With no buffer, only the validated length is reported, and SAR_OK is returned.
  if (pbCert == nullptr) {
    *pulCertLen = certLen;
    KIV_LOG_DEBUG("Kiv_ExportCertificate end. pbCert == NULL", 0);
    KIV_LOG_DEBUG("Kiv_ExportCertificate length", certLen);
    return SAR_OK;
  }
  // Nothing is copied unless the whole certificate fits; an exact fit passes.
  if (certLen > *pulCertLen) {
    KIV_LOG_ERROR("Kiv_ExportCertificate. buffer too small", *pulCertLen);
    *pulCertLen = certLen;
    return SAR_BUFFER_TOO_SMALL;
  }
  // The certificate starts right after the four-byte length field.
  const std::span<const std::uint8_t> cert =
      std::span<const std::uint8_t>(answer).subspan(kCertLengthField, certLen);
  std::copy(cert.begin(), cert.end(), pbCert);
  *pulCertLen = certLen;
  Kiv_LogHex(kivlog::kDebug, __FILE__, __LINE__, "pbCert", cert, certLen);
  KIV_LOG_DEBUG("Kiv_ExportCertificate end.", certLen);
  return SAR_OK;
}
