// Digests on the card: SM3 (optionally begun with the SM2 Z value), SHA-1
// and SHA-256, and which hash handle owns each device's digest context.
#include "digest_ops.h"

#include "caller_buffer.h"
#include "cos/command_set.h"
#include "cos/commands.h"
#include "cos/status_words.h"
#include "handle_records.h"
#include "handle_registry.h"
#include "key_records.h"
#include "kiv_log.h"
#include "skf/skf_results.h"
#include "velk/immortal.h"

#include <memory>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

using pemberx::CommandFailure;
using pemberx::StatusTable;
namespace cmd = pemberx::cmd;

constexpr pemberx::DigestAlgorithm kDigestAlgorithms[] = {
    {0x00000001, 1, 32},  // SGD_SM3
    {0x00000002, 2, 20},  // SGD_SHA1
    {0x00000004, 3, 32},  // SGD_SHA256
};
constexpr std::uint32_t kSgdSm3 = 0x00000001;

// The hash handle whose init last started each token's digest context,
// by reader name: every connection to a token shares its card's one
// context. Only compared, never followed: a handle is made only by an init,
// which names itself here, so a freed address that comes back belongs to a
// new owner. Entries of tokens no longer connected are as harmless.
class DigestOwners {
 public:
  // False when the entry cannot be made.
  bool Take(const KivDevice& device, const KivHash* hash) {
    std::lock_guard<std::mutex> guard(mutex_);
    try {
      owners_[device.readerName] = hash;
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  void Drop(const KivDevice& device, const KivHash* hash) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = owners_.find(device.readerName);
    if (it != owners_.end() && it->second == hash) owners_.erase(it);
  }
  bool Owns(const KivDevice& device, const KivHash* hash) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = owners_.find(device.readerName);
    return it != owners_.end() && it->second == hash;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, const KivHash*> owners_;
};

// Never destroyed: exit handlers registered before the library was loaded
// may still call it after the static destructors ran.
DigestOwners& Owners() {
  static velk::Immortal<DigestOwners> owners;
  return owners.value;
}
// Freed when the library is unloaded, and at exit only after every exit
// handler has run (destructor functions come last).
__attribute__((destructor)) void FreeOwners() { std::destroy_at(&Owners()); }

// The checks before a hash handle's command: initialised (`flagText` as
// the log line otherwise) and still the owner of the card's context.
std::uint32_t CheckHashState(const KivHash& hash, std::string_view flagText,
                             std::string_view operation) {
  if (hash.InitFlag != 1) {
    KIV_LOG_ERROR(flagText, hash.InitFlag);
    return SAR_HASHOBJERR;
  }
  if (!Owners().Owns(*hash.pDev, &hash)) {
    KIV_LOG_ERROR(std::string(operation) + ". digest taken over by a newer DigestInit", 0);
    return SAR_HASHOBJERR;
  }
  return SAR_OK;
}

// The digest answer must be exactly the algorithm's length.
std::uint32_t CheckDigestAnswer(std::string_view command, std::uint32_t got, std::uint32_t want) {
  if (got != want) {
    KIV_LOG_ERROR(std::string(command) + " answer length", got);
    return SAR_CARD_STATUS_ERR;
  }
  return SAR_OK;
}

}  // namespace

namespace pemberx {

std::optional<DigestAlgorithm> FindDigestAlgorithm(std::uint32_t algId) {
  for (const DigestAlgorithm& a : kDigestAlgorithms) {
    if (a.algId == algId) return a;
  }
  return std::nullopt;
}

}  // namespace pemberx

std::uint32_t Kiv_DigestInit(KivDevice& device, std::uint32_t ulAlgID, const std::uint8_t* pPubKey,
                             const std::uint8_t* pbID, std::uint32_t ulIDLen, KivHash** phHash) {
  KIV_LOG_DEBUG("Kiv_DigestInit begin.", ulAlgID);
  if (phHash == nullptr) {
    KIV_LOG_ERROR("Kiv_DigestInit. phHash == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  const std::optional<pemberx::DigestAlgorithm> algorithm = pemberx::FindDigestAlgorithm(ulAlgID);
  if (!algorithm) {
    KIV_LOG_ERROR("Kiv_DigestInit. ulAlgID not support", ulAlgID);
    return SAR_ALG_NOT_SUPPORT;
  }
  const bool withZ = ulAlgID == kSgdSm3 && pPubKey != nullptr;
  if (withZ) {
    if (ulIDLen > pemberx::kMaxDigestIdLen) {
      KIV_LOG_ERROR("Kiv_DigestInit. ulIDLen", ulIDLen);
      return SAR_INDATALENERR;
    }
    if (pbID == nullptr && ulIDLen != 0) {
      KIV_LOG_ERROR("Kiv_DigestInit. pbID == NULL", 0);
      return SAR_INVALIDPARAMERR;
    }
  }
  pemberx::HandleOwner<KivHash> record = pemberx::NewHandle<KivHash>();
  if (!record) {
    KIV_LOG_ERROR("Kiv_DigestInit->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  std::uint32_t sw = 0;
  if (withZ) {
    const pemberx::EccPublicKey key = pemberx::records::EccPublicKeyOf(
        pemberx::records::EccPublicKeyBlob(pPubKey, pemberx::records::kEccPublicKeyBlobSize));
    sw = pemberx::COS_DigestInit(device.hCard, algorithm->cardCode, key, {pbID, ulIDLen});
  } else {
    sw = pemberx::COS_DigestInit(device.hCard, algorithm->cardCode);
  }
  if (sw != 0) return CommandFailure(cmd::kDigestInit, StatusTable::common, sw);
  record->pDev = &device;
  record->ulAlgID = ulAlgID;
  record->InitFlag = 1;
  if (!Owners().Take(device, record.get())) {
    KIV_LOG_ERROR("Kiv_DigestInit->malloc", 0);
    return SAR_UNKNOWNERR;
  }
  *phHash = record.release();
  KIV_LOG_DEBUG("Kiv_DigestInit end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_DigestUpdate(KivHash& hash, const std::uint8_t* pbData, std::uint32_t ulDataLen) {
  KIV_LOG_DEBUG("Kiv_DigestUpdate begin.", 0);
  if (std::uint32_t rv =
          CheckHashState(hash, "Kiv_DigestUpdate.pHASH->InitFlag != 1", "Kiv_DigestUpdate");
      rv != SAR_OK) {
    return rv;
  }
  if (pbData == nullptr && ulDataLen != 0) {
    KIV_LOG_ERROR("Kiv_DigestUpdate. pbData == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen > pemberx::kMaxDigestDataLen) {
    KIV_LOG_ERROR("Kiv_DigestUpdate. ulDataLen", ulDataLen);
    return SAR_INDATALENERR;
  }
  if (const std::uint32_t sw = pemberx::COS_DigestUpdate(hash.pDev->hCard, {pbData, ulDataLen});
      sw != 0) {
    return CommandFailure(cmd::kDigestUpdate, StatusTable::common, sw);
  }
  KIV_LOG_DEBUG("Kiv_DigestUpdate end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_Digest(KivHash& hash, const std::uint8_t* pbData, std::uint32_t ulDataLen,
                         std::uint8_t* pbHashData, std::uint32_t* pulHashLen) {
  KIV_LOG_DEBUG("Kiv_Digest begin.", 0);
  if (std::uint32_t rv = CheckHashState(hash, "COS_Digest.pHASH->InitFlag != 1", "Kiv_Digest");
      rv != SAR_OK) {
    return rv;
  }
  if ((pbData == nullptr && ulDataLen != 0) || pbHashData == nullptr || pulHashLen == nullptr) {
    KIV_LOG_ERROR("Kiv_Digest. NULL argument", 0);
    return SAR_INVALIDPARAMERR;
  }
  if (ulDataLen > pemberx::kMaxDigestDataLen) {
    KIV_LOG_ERROR("Kiv_Digest. ulDataLen", ulDataLen);
    return SAR_INDATALENERR;
  }
  const std::optional<pemberx::DigestAlgorithm> algorithm =
      pemberx::FindDigestAlgorithm(hash.ulAlgID);
  if (!algorithm) return SAR_HASHOBJERR;  // only an init with a known identifier makes a hash
  // Checked before the command: the data is not fed to the card for nothing.
  if (const std::uint32_t rv = pemberx::CheckCapacity(algorithm->digestLen, pulHashLen, "Kiv_Digest.");
      rv != SAR_OK) {
    return rv;
  }
  std::uint32_t got = 0;
  if (const std::uint32_t sw =
          pemberx::COS_Digest(hash.pDev->hCard, {pbData, ulDataLen}, algorithm->digestLen,
                              {pbHashData, algorithm->digestLen}, got);
      sw != 0) {
    return CommandFailure(cmd::kDigest, StatusTable::common, sw);
  }
  if (std::uint32_t rv = CheckDigestAnswer("COS_Digest.", got, algorithm->digestLen); rv != SAR_OK) {
    return rv;
  }
  *pulHashLen = got;
  KIV_LOG_DEBUG("Kiv_Digest end.", 0);
  return SAR_OK;
}

std::uint32_t Kiv_DigestFinal(KivHash& hash, std::uint8_t* pbHashData, std::uint32_t* pulHashLen) {
  KIV_LOG_DEBUG("Kiv_DigestFinal begin.", 0);
  if (hash.InitFlag != 1) {
    KIV_LOG_ERROR("Kiv_DigestFinal.pHASH->InitFlag != 1", hash.InitFlag);
    return SAR_HASHOBJERR;
  }
  if (pulHashLen == nullptr) {
    KIV_LOG_ERROR("Kiv_DigestFinal. pulHashLen == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  const std::optional<pemberx::DigestAlgorithm> algorithm =
      pemberx::FindDigestAlgorithm(hash.ulAlgID);
  if (!algorithm) return SAR_HASHOBJERR;
  if (pbHashData == nullptr) {
    // The length only: the hash stays open.
    *pulHashLen = algorithm->digestLen;
    KIV_LOG_DEBUG("Kiv_DigestFinal end.", 0);
    return SAR_OK;
  }
  if (std::uint32_t rv =
          CheckHashState(hash, "Kiv_DigestFinal.pHASH->InitFlag != 1", "Kiv_DigestFinal");
      rv != SAR_OK) {
    return rv;
  }
  // A buffer too small leaves the hash open, as the length query does.
  if (const std::uint32_t rv =
          pemberx::CheckCapacity(algorithm->digestLen, pulHashLen, "Kiv_DigestFinal.");
      rv != SAR_OK) {
    return rv;
  }
  std::uint32_t got = 0;
  if (const std::uint32_t sw = pemberx::COS_DigestFinal(
          hash.pDev->hCard, algorithm->digestLen, {pbHashData, algorithm->digestLen}, got);
      sw != 0) {
    return CommandFailure(cmd::kDigestFinal, StatusTable::common, sw);
  }
  if (std::uint32_t rv = CheckDigestAnswer("COS_DigestFinal.", got, algorithm->digestLen);
      rv != SAR_OK) {
    return rv;
  }
  *pulHashLen = got;
  hash.InitFlag = 0;
  Owners().Drop(*hash.pDev, &hash);
  KIV_LOG_DEBUG("Kiv_DigestFinal end.", 0);
  return SAR_OK;
}
