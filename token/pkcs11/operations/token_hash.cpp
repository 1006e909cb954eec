// SM3 digests on the token through the SKF binding.
#include "token_hash.h"

#include "skf_binding.h"

#include <algorithm>

namespace halvex {

uint32_t startTokenSm3(DEVHANDLE device, Sm3Hash* hash) {
  // Reset first, so no earlier state survives. When another operation holds the device's hash,
  // takeCard fails and the digest runs on the host instead.
  hash->reset();
  if (device == nullptr) return SAR_INVALIDHANDLEERR;
  if (!hash->takeCard(device)) return hash->startOnHost() ? SAR_OK : SAR_FAIL;
  HANDLE h = nullptr;
  // A failed init resets the hash again, so no half-started state remains.
  const uint32_t rc = SKF_CALL(SKF_DigestInit, device, SGD_SM3, nullptr, nullptr, 0, &h);
  if (rc != SAR_OK) {
    hash->reset();
    return rc;
  }
  hash->card().reset(h);
  return SAR_OK;
}

uint32_t feedTokenHash(const Sm3Hash& hash, std::span<const uint8_t> data) {
  // A host context takes the whole input in one update.
  if (hash.host() != nullptr) {
    return EVP_DigestUpdate(hash.host(), data.data(), data.size()) == 1 ? SAR_OK : SAR_FAIL;
  }
  while (!data.empty()) {
    // E.g. 2500 bytes go as 1023, 1023 and 454; the first piece that fails ends the feed.
    const std::span<const uint8_t> piece = data.first(std::min(data.size(), kTokenHashPiece));
    // The SKF call's data parameter is not const.
    const uint32_t rc = SKF_CALL(SKF_DigestUpdate, hash.card().get(), const_cast<BYTE*>(piece.data()),
                                 static_cast<ULONG>(piece.size()));
    if (rc != SAR_OK) return rc;
    data = data.subspan(piece.size());
  }
  return SAR_OK;
}

uint32_t finishTokenHash(const Sm3Hash& hash, std::span<uint8_t, kSm3Length> digest,
                         uint32_t* length) {
  if (hash.host() != nullptr) {
    unsigned int got = 0;
    if (EVP_DigestFinal_ex(hash.host(), digest.data(), &got) != 1 || got != kSm3Length) {
      return SAR_FAIL;
    }
    *length = got;
    return SAR_OK;
  }
  // The SKF call writes what the token returns; a roomy buffer takes it.
  std::array<uint8_t, 128> out{};
  ULONG got = static_cast<ULONG>(out.size());
  const uint32_t rc = SKF_CALL(SKF_DigestFinal, hash.card().get(), out.data(), &got);
  if (rc != SAR_OK) return rc;
  // Any length other than 32 is refused, so only a full SM3 digest reaches the caller.
  if (got != kSm3Length) return SAR_FAIL;
  std::copy(out.begin(), out.begin() + kSm3Length, digest.begin());
  *length = static_cast<uint32_t>(got);
  return SAR_OK;
}

}  // namespace halvex
