// MACs on the card with a session key; the MAC handle copies the key's
// device, identifier and KeyRef, so either may be closed first.
#include "cipher_ops.h"
#include "digest_ops.h"

#include "caller_buffer.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "handle_records.h"
#include "handle_registry.h"
#include "kiv_log.h"
#include "skf/skf_results.h"

#include <algorithm>
#include <optional>
#include <string>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;

// Pairs each algorithm identifier that supports a MAC with its MAC length in bytes.
struct MacAlgorithm {
  std::uint32_t algId;
  std::uint32_t macLen;
};
// MacLength searches this table; an identifier absent from it has no MAC, and every MAC operation
// here refuses it.
constexpr MacAlgorithm kMacAlgorithms[] = {
    {0x00000110, 16},  // SGD_SM1_MAC
    {0x00000410, 16},  // SGD_SM4_MAC
    {0x00001010, 8},
    {0x00002010, 8},
};

// The MAC answer must be exactly the identifier's MAC length.
std::uint32_t CheckMacAnswer(std::string_view command, std::uint32_t got, std::uint32_t want) {
  // An answer shorter or longer than `want` is a card error, even though the output buffer was
  // sized for exactly `want` bytes.
  if (got != want) {
    KIV_LOG_ERROR(std::string(command) + " answer length", got);
    return SAR_CARD_STATUS_ERR;
  }
  return SAR_OK;
}

}  // namespace

namespace pemberx {

std::uint32_t MacLength(std::uint32_t algId) {
  for (const MacAlgorithm& a : kMacAlgorithms) {
    if (a.algId == algId) return a.macLen;
  }
  // Zero stands for "no MAC", which every caller here checks before it uses the length.
  return 0;
}

}  // namespace pemberx

std::uint32_t Kiv_MacInit(KivSessionKey& key, const std::uint8_t* pMacParam, KivMac** phMac) {
  KIV_LOG_DEBUG("Kiv_MacInit begin.", 0);
  if (pMacParam == nullptr || phMac == nullptr) {
    KIV_LOG_ERROR("Kiv_MacInit. pMacParam or phMac == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  // The algorithm is checked before the parameter bytes, so an unsupported key gives
  // SAR_ALG_NOT_SUPPORT whatever the parameter holds.
  if (pemberx::MacLength(key.ulAlgID) == 0) {
    KIV_LOG_ERROR("Kiv_MacInit. ulAlgID has no MAC", key.ulAlgID);
    return SAR_ALG_NOT_SUPPORT;
  }
  const std::optional<pemberx::BlockParam> param = pemberx::records::BlockParamOf(
      key.ulAlgID,
      pemberx::records::BlockCipherParamBytes(pMacParam, pemberx::records::kBlockCipherParamSize));
  // BlockParamOf gave no parameter for this algorithm and these fixed-size bytes, which is
  // reported as a data length error.
  if (!param) {
    KIV_LOG_ERROR("Kiv_MacInit. IVLen", 0);
    return SAR_INDATALENERR;
  }
  // The record is allocated before the card command, so an allocation failure sends nothing to the
  // card, and a refused command never hands the record to the caller.
  pemberx::HandleOwner<KivMac> record = pemberx::NewHandle<KivMac>();
  if (!record) {
    KIV_LOG_ERROR("Kiv_MacInit->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  if (const std::uint32_t sw =
          pemberx::COS_MacInit(key.pDev->hCard, pemberx::KeyRefOf(key), *param);
      sw != 0) {
    return CommandFailure(cmd::kMacInit, StatusTable::common, sw);
  }
  record->pDev = key.pDev;
  record->ulAlgID = key.ulAlgID;
  std::copy(std::begin(key.KeyRef), std::end(key.KeyRef), record->KeyRef);
  *phMac = record.release();
  KIV_LOG_DEBUG("Kiv_MacInit end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_MacUpdate(KivMac& mac, const std::uint8_t* pbData, std::uint32_t ulDataLen) {
  KIV_LOG_DEBUG("Kiv_MacUpdate begin.", 0);
  // An empty update may pass a NULL pointer; data longer than kMaxMacDataLen is refused before any
  // command is sent.
  if (pbData == nullptr && ulDataLen != 0) {
    KIV_LOG_ERROR("Kiv_MacUpdate. pbData == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen > pemberx::kMaxMacDataLen) {
    KIV_LOG_ERROR("Kiv_MacUpdate. ulDataLen", ulDataLen);
    return SAR_INDATALENERR;
  }
  if (const std::uint32_t sw =
          pemberx::COS_MacUpdate(mac.pDev->hCard, pemberx::KeyRefOf(mac), {pbData, ulDataLen});
      sw != 0) {
    return CommandFailure(cmd::kMacUpdate, StatusTable::common, sw);
  }
  KIV_LOG_DEBUG("Kiv_MacUpdate end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_Mac(KivMac& mac, const std::uint8_t* pbData, std::uint32_t ulDataLen,
                      std::uint8_t* pbMacData, std::uint32_t* pulMacLen) {
  KIV_LOG_DEBUG("Kiv_Mac begin.", 0);
  // A one-shot MAC over `pbData` with the handle's KeyRef; NULL data is allowed only with a zero
  // length.
  if ((pbData == nullptr && ulDataLen != 0) || pbMacData == nullptr || pulMacLen == nullptr) {
    KIV_LOG_ERROR("Kiv_Mac. NULL argument", 0);
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen > pemberx::kMaxMacDataLen) {
    KIV_LOG_ERROR("Kiv_Mac. ulDataLen", ulDataLen);
    return SAR_INDATALENERR;
  }
  const std::uint32_t macLen = pemberx::MacLength(mac.ulAlgID);
  if (macLen == 0) return SAR_ALG_NOT_SUPPORT;  // MacInit makes no such handle
  // The caller's capacity is checked against macLen before any command, so a small buffer costs no
  // card exchange.
  if (const std::uint32_t rv = pemberx::CheckCapacity(macLen, pulMacLen, "Kiv_Mac."); rv != SAR_OK) {
    return rv;
  }
  std::uint32_t got = 0;
  if (const std::uint32_t sw = pemberx::COS_Mac(mac.pDev->hCard, pemberx::KeyRefOf(mac),
                                                {pbData, ulDataLen}, macLen, {pbMacData, macLen}, got);
      sw != 0) {
    return CommandFailure(cmd::kMac, StatusTable::common, sw);
  }
  // *pulMacLen is set only after an answer of exactly macLen bytes.
  if (std::uint32_t rv = CheckMacAnswer("COS_Mac.", got, macLen); rv != SAR_OK) return rv;
  *pulMacLen = got;
  KIV_LOG_DEBUG("Kiv_Mac end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_MacFinal(KivMac& mac, std::uint8_t* pbMacData, std::uint32_t* pulMacDataLen) {
  KIV_LOG_DEBUG("Kiv_MacFinal begin.", 0);
  if (pulMacDataLen == nullptr) {
    KIV_LOG_ERROR("Kiv_MacFinal. pulMacDataLen == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  const std::uint32_t macLen = pemberx::MacLength(mac.ulAlgID);
  if (macLen == 0) return SAR_ALG_NOT_SUPPORT;
  if (pbMacData == nullptr) {
    // The length only; the MAC stays open.
    *pulMacDataLen = macLen;
    KIV_LOG_DEBUG("Kiv_MacFinal end.", 0);
    return SAR_OK;
  }
  // With a buffer, capacity is checked against macLen (for example 16 bytes for SGD_SM4_MAC)
  // before the final command is sent.
  if (const std::uint32_t rv = pemberx::CheckCapacity(macLen, pulMacDataLen, "Kiv_MacFinal.");
      rv != SAR_OK) {
    return rv;
  }
  std::uint32_t got = 0;
  if (const std::uint32_t sw = pemberx::COS_MacFinal(mac.pDev->hCard, pemberx::KeyRefOf(mac), macLen,
                                                     {pbMacData, macLen}, got);
      sw != 0) {
    return CommandFailure(cmd::kMacFinal, StatusTable::common, sw);
  }
  // As in Kiv_Mac, the final answer must be exactly macLen bytes before *pulMacDataLen is set.
  if (std::uint32_t rv = CheckMacAnswer("COS_MacFinal.", got, macLen); rv != SAR_OK) return rv;
  *pulMacDataLen = got;
  KIV_LOG_DEBUG("Kiv_MacFinal end.", 0);
  return SAR_OK;
}
