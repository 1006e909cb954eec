/*
 * Maps digest flags to SKF digest identifiers and runs one token digest per CGMMsgHash object.
 * Init opens the hash handle, passing the SM2 public key and identity when one is set. Update
 * feeds the data in pieces, and Final reads the digest. The handle stays in m_hHash from a
 * successful Init until the destructor, which first ends a digest never read and then closes the
 * handle. HashOnToken runs the three calls in order on a temporary object.
 */
#include "devices/gm_msg_hash.h"

#include "devices/skf_error.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/support/trace.h"

#include <array>
#include <vector>

namespace tessmoor {
namespace {

// One supported digest: the flag callers pass, the identifier given to SKF_DigestInit, and the
// trace text logged when it is chosen.
struct DigestRow {
  uint32_t flag;
  uint32_t skfId;
  const char* log;
};

constexpr DigestRow kDigests[] = {
    {ALG_DIGEST_SM3, SGD_SM3, "Use SM3!"},
    {ALG_DIGEST_SHA1, SGD_SHA1, "Use SHA1!"},
    {ALG_DIGEST_MD5, 3, "Use MD5!"},
    {ALG_DIGEST_SHA256, SGD_SHA256, "Use SHA256!"},
};

// Linear search of kDigests; nullptr for any flag not listed, which Init turns into
// KMR_ALGORITHM_NOT_SUPPORTED and SkfDigestId into 0.
const DigestRow* FindDigest(uint32_t flag) {
  for (const DigestRow& row : kDigests) {
    if (row.flag == flag) return &row;
  }
  return nullptr;
}

}  // namespace

uint32_t SkfDigestId(uint32_t digestFlag) {
  const DigestRow* row = FindDigest(digestFlag);
  return row != nullptr ? row->skfId : 0;
}

CGMMsgHash::~CGMMsgHash() {
  if (m_hHash == nullptr || m_proxy == nullptr) return;
  // A digest never read is ended with SKF_DigestFinal into a scratch buffer before the handle is
  // closed; 64 bytes hold every digest in kDigests, and the result is discarded.
  if (!m_finished) {
    std::array<uint8_t, 64> scratch{};
    ULONG length = scratch.size();
    m_proxy->Call(&SkfEntryPoints::SKF_DigestFinal, m_hHash, scratch.data(), &length);
  }
  m_proxy->Call(&SkfEntryPoints::SKF_CloseHandle, m_hHash);
}

KeyManagerResult CGMMsgHash::Init(uint32_t alg, std::span<const uint8_t> param, uint32_t /*totalLen*/,
                                  IStream* /*out*/) {
  static constexpr const char* kTag = "CGMMsgHash::Init";
  KM_TRACE_BEGIN(kTag);
  if (m_hDev == nullptr || m_proxy == nullptr) {
    KM_TRACE_ERROR(kTag, "m_hProv or m_pGMProxy is NULL!");
    return KMR_MISSING_STATE;
  }
  // Each object runs one digest, so a second Init while the handle is open is refused.
  if (m_hHash != nullptr) {
    KM_TRACE_ERROR(kTag, "m_hHash is NOT NULL!");
    return KMR_MISSING_STATE;
  }
  const DigestRow* row = FindDigest(alg);
  if (row == nullptr) {
    KM_TRACE_ERROR(kTag, "Hash alg is not supported!");
    return KMR_ALGORITHM_NOT_SUPPORTED;
  }
  KM_TRACE(kTag, "%s", row->log);
  ECCPUBLICKEYBLOB key{};
  ECCPUBLICKEYBLOB* keyArg = nullptr;
  // The key is copied because the SKF call takes a writable pointer; without a public key nullptr
  // is passed.
  if (m_publicKey) {
    key = *m_publicKey;
    keyArg = &key;
  }
  // The SKF prototype takes the identity as writable bytes it only reads.
  std::vector<uint8_t> id(param.begin(), param.end());
  const ULONG rc = m_proxy->Call(&SkfEntryPoints::SKF_DigestInit, m_hDev, row->skfId, keyArg,
                                 id.empty() ? nullptr : id.data(), static_cast<ULONG>(id.size()), &m_hHash);
  if (rc != SAR_OK) {
    // Cleared so the destructor closes nothing and a later Init is not refused.
    m_hHash = nullptr;
    KM_TRACE_ERROR(kTag, "SKF_DigestInit() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  m_finished = false;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CGMMsgHash::Update(std::span<const uint8_t> data, bool /*last*/) {
  static constexpr const char* kTag = "CGMMsgHash::Update";
  if (m_proxy == nullptr || m_hHash == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy or m_hHash is NULL!");
    return KMR_MISSING_STATE;
  }
  if (data.data() == nullptr || data.empty()) {
    KM_TRACE_ERROR(kTag, "lpInData is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Example: 2500 bytes reach SKF_DigestUpdate as 1024, 1024 and 452; a failing piece stops the
  // loop, and the earlier pieces stay in the digest.
  for (size_t pos = 0; pos < data.size(); pos += kSkfPieceLength) {
    const size_t n = std::min<size_t>(kSkfPieceLength, data.size() - pos);
    const ULONG rc = m_proxy->Call(&SkfEntryPoints::SKF_DigestUpdate, m_hHash,
                                   const_cast<BYTE*>(data.data() + pos), static_cast<ULONG>(n));
    if (rc != SAR_OK) {
      KM_TRACE_ERROR(kTag, "SKF_DigestUpdate() failed! ulRes=0x%x", rc);
      return ConvertSkfError(rc);
    }
  }
  return KMR_SUCCESS;
}

KeyManagerResult CGMMsgHash::Final(std::span<const uint8_t> /*in*/, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CGMMsgHash::Final";
  KM_TRACE_BEGIN(kTag);
  if (m_proxy == nullptr || m_hHash == nullptr) {
    KM_TRACE_ERROR(kTag, "m_pGMProxy or m_hHash is NULL!");
    return KMR_MISSING_STATE;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "pulResLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Without a buffer the length passed in is 0 and only the digest length comes back; m_finished
  // stays false, so the digest can still be read.
  ULONG length = out != nullptr ? *outLen : 0;
  const ULONG rc = m_proxy->Call(&SkfEntryPoints::SKF_DigestFinal, m_hHash, out, &length);
  if (rc != SAR_OK) {
    KM_TRACE_ERROR(kTag, "SKF_DigestFinal() failed! ulRes=0x%x", rc);
    return ConvertSkfError(rc);
  }
  *outLen = length;
  if (out == nullptr) {
    KM_TRACE(kTag, "Return requested length:0x%x!", length);
    return KMR_SUCCESS;
  }
  m_finished = true;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult HashOnToken(const CGMDeviceProxy* proxy, DEVHANDLE device, uint32_t digestFlag,
                             const ECCPUBLICKEYBLOB* publicKey, std::span<const uint8_t> userId,
                             std::span<const uint8_t> data, uint8_t* digest, uint32_t* digestLen) {
  // The hash lives on the stack, so its destructor closes the handle on every return; each step
  // runs only if the one before succeeded.
  CGMMsgHash hash(proxy, device);
  if (publicKey != nullptr) hash.set_PublicKey(*publicKey);
  KeyManagerResult rc = hash.Init(digestFlag, userId, 0, nullptr);
  if (rc == KMR_SUCCESS) rc = hash.Update(data, true);
  if (rc == KMR_SUCCESS) rc = hash.Final({}, digest, digestLen);
  return rc;
}

}  // namespace tessmoor
