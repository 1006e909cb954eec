/*
 * Builds the bytes the token signs for a hash value. SignedData prepends a fixed per-algorithm
 * prefix for MD5, SHA-1 and SHA-256 unless `noHashOid` is set, passes SM3 values bare and rejects
 * any other algorithm. Pkcs1SignatureBlock then pads that data to modulus length for RSA.
 */
#include "signed_data.h"

#include <algorithm>

namespace dornfel {
namespace {

const Bytes kMd5Prefix = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                          0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const Bytes kSha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                           0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const Bytes kSha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

std::optional<Bytes> SignedData(ALG_ID hashAlgorithm, std::span<const std::uint8_t> value,
                                bool noHashOid) {
  const Bytes* prefix = nullptr;
  // SM3 leaves `prefix` null, so its value is returned unchanged even without `noHashOid`.
  switch (hashAlgorithm) {
    case CALG_MD5: prefix = &kMd5Prefix; break;
    case CALG_SHA1: prefix = &kSha1Prefix; break;
    case CALG_SHA_256: prefix = &kSha256Prefix; break;
    case CALG_SM3: break;
    default: return std::nullopt;
  }
  Bytes data;
  if (prefix != nullptr && !noHashOid) data = *prefix;
  data.insert(data.end(), value.begin(), value.end());
  return data;
}

std::optional<Bytes> Pkcs1SignatureBlock(std::span<const std::uint8_t> data,
                                         std::size_t modulusBytes) {
  // 11 bytes are the leading 00 01, at least eight FF and the separating 00. With 128 bytes and 51
  // bytes of SHA-256 data (a 19-byte prefix plus 32), the separator sits at index 76, FF fills
  // indices 2 through 75 and the data occupies 77 through 127.
  if (modulusBytes < 11 || data.size() > modulusBytes - 11) return std::nullopt;
  Bytes block(modulusBytes, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[modulusBytes - data.size() - 1] = 0x00;
  std::copy(data.begin(), data.end(), block.end() - static_cast<long>(data.size()));
  return block;
}

}  // namespace dornfel
