// Reading a container's public key, RSA or SM2, in the library's own form
// (RSAPUBLICKEYBLOBEX or ECCPUBLICKEYBLOB) and in the standard form
// (RSAPUBLICKEYBLOB with SGD_RSA first).
#include "ecc_ops.h"

#include "caller_buffer.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "ecc_support.h"

#include <algorithm>
#include <array>
#include <optional>

namespace {

using pemberx::StatusTable;
namespace ecc = pemberx::ecc;
namespace records = pemberx::records;

// BitLen (4), a 2048-bit modulus (256) and the exponent (4), and a little
// room beyond.
constexpr std::size_t kAnswerRoom = 512;

// Writes the parsed key into pbBlob, zeroed first; its record length.
std::uint32_t LayKey(const records::PublicKeyAnswer& key, std::uint8_t* pbBlob) {
  if (key.kind == records::PublicKeyKind::rsa) {
    const records::RsaPublicKeyBlobExOut blob(pbBlob, records::kRsaPublicKeyBlobExSize);
    std::fill(blob.begin(), blob.end(), 0);
    records::FillRsaPublicKeyEx(blob, key.bitLen, key.key);
    return records::kRsaPublicKeyBlobExSize;
  }
  const records::EccPublicKeyBlobOut blob = ecc::PublicBlobOut(pbBlob);
  std::fill(blob.begin(), blob.end(), 0);
  records::FillEccPublicKey(blob, key.key);
  return records::kEccPublicKeyBlobSize;
}

}  // namespace

std::uint32_t Kiv_ExportPublicKey(KivContainer& container, std::uint32_t bSignFlag,
                                  std::uint8_t* pbBlob, std::uint32_t* pulBlobLen) {
  KIV_LOG_DEBUG("Kiv_ExportPublicKey begin.", bSignFlag);
  if (ecc::MissingArgument("Kiv_ExportPublicKey", {{pulBlobLen, "pulBlobLen"}})) {
    return SAR_INVALIDPARAMERR;
  }
  if (pbBlob == nullptr) {
    *pulBlobLen = kPublicKeyRoom;
    KIV_LOG_DEBUG("Kiv_ExportPublicKey end.", *pulBlobLen);
    return SAR_OK;
  }
  std::array<std::uint8_t, kAnswerRoom> answer{};
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw = pemberx::COS_ExportPublicKey(
          container.pDev->hCard, bSignFlag != 0, pemberx::Ref4Of(container), answer, answerLen);
      sw != 0) {
    // This operation names itself, not the command, in its refusal line.
    KIV_LOG_ERROR("Kiv_ExportPublicKey.", sw);
    return pemberx::MapStatusWord(StatusTable::common, sw);
  }
  const std::span<const std::uint8_t> got = std::span(answer).first(answerLen);
  const std::uint32_t bitLen = records::PublicKeyAnswerBitLen(got);
  if (!records::IsRsaBitLen(bitLen) && bitLen != records::kSm2BitLen) {
    KIV_LOG_ERROR("Kiv_ExportPublicKey. BitLen err", bitLen);
    return SAR_KEYINFOTYPEERR;
  }
  const std::optional<records::PublicKeyAnswer> key = records::ParsePublicKeyAnswer(got);
  if (!key) return ecc::BadAnswer("COS_ExportPublicKey.", answerLen);
  // The length read here is the one an RSA operation on this handle would
  // ask the card for next.
  if (key->kind == records::PublicKeyKind::rsa) container.rsaKeyBits[bSignFlag != 0 ? 1 : 0] = bitLen;
  std::array<std::uint8_t, records::kRsaPublicKeyBlobExSize> blob{};
  const std::uint32_t blobLen = LayKey(*key, blob.data());
  if (const std::uint32_t rv = pemberx::HandOut(std::span(blob).first(blobLen), pbBlob, pulBlobLen,
                                                "Kiv_ExportPublicKey.");
      rv != SAR_OK) {
    return rv;
  }
  KIV_LOG_DEBUG("Kiv_ExportPublicKey end.", *pulBlobLen);
  return SAR_OK;
}

namespace pemberx {

std::uint32_t ExportStandardPublicKey(KivContainer& container, std::uint32_t bSignFlag,
                                      std::uint8_t* pbBlob, std::uint32_t* pulBlobLen) {
  if (ecc::MissingArgument("ExportPublicKey", {{pulBlobLen, "pulBlobLen"}})) {
    return SAR_INVALIDPARAMERR;
  }
  // Read into a record of our own, so the card is asked even for the length.
  std::array<std::uint8_t, records::kRsaPublicKeyBlobSize> own{};
  std::uint32_t ownLen = static_cast<std::uint32_t>(own.size());
  if (std::uint32_t rv = Kiv_ExportPublicKey(container, bSignFlag, own.data(), &ownLen);
      rv != SAR_OK) {
    return rv;
  }
  if (ownLen == records::kRsaPublicKeyBlobExSize) {
    // SGD_RSA in front of the library's own form.
    std::array<std::uint8_t, records::kRsaPublicKeyBlobSize> blob{};
    for (std::size_t i = 0; i < records::kRsaBlobAlgIdSize; ++i) {
      blob[i] = static_cast<std::uint8_t>(records::kSgdRsa >> (8 * i));
    }
    std::copy_n(own.begin(), records::kRsaPublicKeyBlobExSize,
                blob.begin() + records::kRsaBlobAlgIdSize);
    if (pbBlob == nullptr) {
      *pulBlobLen = records::kRsaPublicKeyBlobSize;
      return SAR_OK;
    }
    return HandOut(blob, pbBlob, pulBlobLen, "ExportPublicKey.");
  }
  if (pbBlob == nullptr) {
    *pulBlobLen = records::kEccPublicKeyBlobSize;
    return SAR_OK;
  }
  return HandOut(std::span(own).first(records::kEccPublicKeyBlobSize), pbBlob, pulBlobLen,
                 "ExportPublicKey.");
}

}  // namespace pemberx
