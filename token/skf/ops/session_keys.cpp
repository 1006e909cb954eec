// Session keys: loaded in plain, or unwrapped on the card by a container's
// exchange key.
#include "cipher_ops.h"

#include "card_refs.h"
#include "cos/byte_order.h"
#include "cos/card_forms.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "handle_registry.h"
#include "kiv_log.h"
#include "skf/skf_results.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;
namespace records = pemberx::records;

// One row of the table SymmKeyLength searches: an algorithm identifier and the number of key bytes
// Kiv_SetSymmKey sends for it.
struct SymmAlgorithm {
  std::uint32_t algId;
  std::uint32_t keyLen;
};

// The identifiers SKF_SetSymmKey knows and the key bytes each takes.
constexpr SymmAlgorithm kSymmAlgorithms[] = {
    {0x00000101, 16}, {0x00000102, 16}, {0x00000110, 16},  // SM1
    {0x00000201, 16}, {0x00000202, 16}, {0x00000210, 16},  // SSF33
    {0x00000401, 16}, {0x00000402, 16}, {0x00000410, 16},  // SM4
    {0x00001001, 8},  {0x00001002, 8},  {0x00001010, 8},
    {0x00002001, 16}, {0x00002002, 16}, {0x00002010, 16},
    {0x00004001, 24}, {0x00004002, 24}, {0x00004010, 24},
    {pemberx::kSm4EcbAlias, 16},
};

// The wrapped lengths of an RSA-enciphered session key (1024 or 2048 bits).
constexpr bool IsRsaWrappedLen(std::uint32_t len) { return len == 128 || len == 256; }

// The card's KeyID: exactly the two bytes asked for.
bool TakeKeyId(std::span<const std::uint8_t> answer, std::uint32_t answerLen,
               std::string_view command, KivSessionKey& key) {
  // The answer buffer holds two bytes; any other count, zero included, is a card fault and the
  // record gets no KeyID.
  if (answerLen != 2) {
    KIV_LOG_ERROR(std::string(command) + " answer length", answerLen);
    return false;
  }
  // The KeyID takes bytes 4 and 5 of KeyRef, in the order the card answered them.
  key.KeyRef[4] = answer[0];
  key.KeyRef[5] = answer[1];
  return true;
}

// The wrapped key in the card's form: an RSA cryptogram as it is; an
// ECCCIPHERBLOB as 256 (4), X (32), Y (32), HASH, CipherLen, Cipher.
// SAR_INDATALENERR unless the record is exactly 164 + CipherLen bytes.
std::uint32_t WrappedKeyForm(const std::uint8_t* wrapped, std::uint32_t wrappedLen,
                             pemberx::ByteWriter& form) {
  // Any record of 128 or 256 bytes takes this path and goes out unchanged; every other length is
  // parsed as an ECC cipher record.
  if (IsRsaWrappedLen(wrappedLen)) {
    form.Bytes({wrapped, wrappedLen});
    return SAR_OK;
  }
  // The header must be present before CipherLen can be read from it, and the record may not exceed
  // the largest ECC form accepted.
  if (wrappedLen < records::kEccCipherBlobHeaderSize || wrappedLen > pemberx::kMaxEccWrappedLen) {
    KIV_LOG_ERROR("Kiv_ImportSessionKey. ulWrapedLen", wrappedLen);
    return SAR_INDATALENERR;
  }
  const std::uint32_t cipherLen = records::EccCipherLenOf(
      std::span<const std::uint8_t, records::kEccCipherBlobHeaderSize>(
          wrapped, records::kEccCipherBlobHeaderSize));
  // For a 16-byte wrapped key CipherLen is 16 and the record must be 164 + 16 = 180 bytes; 181
  // bytes is refused.
  if (cipherLen == 0 || cipherLen > pemberx::kMaxEccWrappedCipherLen ||
      records::kEccCipherBlobHeaderSize + cipherLen != wrappedLen) {
    KIV_LOG_ERROR("Kiv_ImportSessionKey. CipherLen", cipherLen);
    return SAR_INDATALENERR;
  }
  const std::optional<pemberx::EccCipher> cipher =
      records::EccCipherOf(wrapped, pemberx::kMaxEccWrappedCipherLen);
  if (!cipher) return SAR_INDATALENERR;
  // The card's form puts the curve bit length as a 32-bit little-endian word before X, Y, HASH and
  // the cipher.
  form.U32LE(records::kSm2BitLen);
  pemberx::AppendEccCipher(form, *cipher);
  return SAR_OK;
}

}  // namespace

namespace pemberx {

// Linear search; 0 means the identifier is not in the table, which Kiv_SetSymmKey turns into
// SAR_ALG_NOT_SUPPORT.
std::uint32_t SymmKeyLength(std::uint32_t algId) {
  for (const SymmAlgorithm& a : kSymmAlgorithms) {
    if (a.algId == algId) return a.keyLen;
  }
  return 0;
}

}  // namespace pemberx

std::uint32_t Kiv_SetSymmKey(KivDevice& device, const std::uint8_t* pbKey, std::uint32_t ulAlgID,
                             KivSessionKey** phKey) {
  KIV_LOG_DEBUG("Kiv_SetSymmKey begin.", 0);
  if (pbKey == nullptr || phKey == nullptr) {
    KIV_LOG_ERROR("Kiv_SetSymmKey. pbKey or phKey == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  // The length comes from the algorithm alone, so pbKey must hold at least that many bytes (8, 16
  // or 24).
  const std::uint32_t keyLen = pemberx::SymmKeyLength(ulAlgID);
  if (keyLen == 0) {
    KIV_LOG_ERROR("ulAlgID not support", ulAlgID);
    return SAR_ALG_NOT_SUPPORT;
  }
  // The record stays owned by `record` until release, and *phKey is written only on success, so
  // every failing return leaves the caller's handle untouched.
  pemberx::HandleOwner<KivSessionKey> record = pemberx::NewHandle<KivSessionKey>();
  if (!record) {
    KIV_LOG_ERROR("Kiv_SetSymmKey->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  std::array<std::uint8_t, 2> answer{};
  std::uint32_t answerLen = 0;
  if (const std::uint32_t sw =
          pemberx::COS_ImportSymmKey(device.hCard, {pbKey, keyLen}, answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kImportSymmKey, StatusTable::common, sw);
  }
  if (!TakeKeyId(answer, answerLen, "COS_ImportSymmKey.", *record)) return SAR_CARD_STATUS_ERR;
  record->pDev = &device;
  // The alias is stored as kSgdSm4Ecb, so later operations on this key see only that identifier.
  record->ulAlgID = ulAlgID == pemberx::kSm4EcbAlias ? pemberx::kSgdSm4Ecb : ulAlgID;
  *phKey = record.release();
  KIV_LOG_DEBUG("Kiv_SetSymmKey end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_ImportSessionKey(KivContainer& container, std::uint32_t ulAlgId,
                                   const std::uint8_t* pbWrapedData, std::uint32_t ulWrapedLen,
                                   KivSessionKey** phKey) {
  KIV_LOG_DEBUG("Kiv_ImportSessionKey begin.", ulAlgId);
  if (pbWrapedData == nullptr || phKey == nullptr) {
    KIV_LOG_ERROR("Kiv_ImportSessionKey. pbWrapedData or phKey == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  pemberx::ByteWriter form;
  // The form is built before any allocation or command, so a malformed record costs nothing on the
  // card.
  if (const std::uint32_t rv = WrappedKeyForm(pbWrapedData, ulWrapedLen, form); rv != SAR_OK) {
    return rv;
  }
  const pemberx::Ref4 ref = pemberx::Ref4Of(container);
  // Only the ECC form is dumped to the debug log: container reference, algorithm, wrapped length
  // and the converted form.
  if (!IsRsaWrappedLen(ulWrapedLen)) {
    pemberx::ByteWriter dump;
    dump.Bytes(ref).U32LE(ulAlgId).U32LE(ulWrapedLen).Bytes(form.View());
    Kiv_LogHex(kivlog::kDebug, __FILE__, __LINE__, "CmdData", dump.View(),
               static_cast<std::uint32_t>(dump.Size()));
  }
  pemberx::HandleOwner<KivSessionKey> record = pemberx::NewHandle<KivSessionKey>();
  if (!record) {
    KIV_LOG_ERROR("Kiv_ImportSessionKey->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  std::array<std::uint8_t, 2> answer{};
  std::uint32_t answerLen = 0;
  // The command runs on the container's device, and the container reference names whose exchange
  // key unwraps the key.
  if (const std::uint32_t sw = pemberx::COS_ImportSessionKey(
          container.pDev->hCard, ref, ulAlgId, ulWrapedLen, form.View(), answer, answerLen);
      sw != 0) {
    return CommandFailure(cmd::kImportSessionKey, StatusTable::common, sw);
  }
  if (!TakeKeyId(answer, answerLen, "COS_ImportSessionKey.", *record)) return SAR_CARD_STATUS_ERR;
  record->pDev = container.pDev;
  record->ulAlgID = ulAlgId;
  // The container reference goes to the front of KeyRef, ahead of the KeyID bytes at 4 and 5;
  // Kiv_SetSymmKey copies no reference there.
  std::copy(ref.begin(), ref.end(), record->KeyRef);
  *phKey = record.release();
  KIV_LOG_DEBUG("Kiv_ImportSessionKey end.", 0);
  return SAR_OK;
}
