/*
 * Reads a PRIVATEKEYBLOB into the token's RSA key-pair record and hands out that record's public
 * half. ReadRsaPrivateKeyBlob checks the bit length and the exact blob size. A FieldReader then
 * walks the blob once, starting past the 20-byte header. It reverses each little-endian field into
 * the right-aligned, big-endian slot of the record, so its Into calls must follow the blob's field
 * order. PrivateKeyRecord wipes its record when destroyed.
 */
#include "private_key_blob.h"

#include "public_key_blobs.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace dornfel {
namespace {

// Takes the next `length` little-endian bytes of the blob into the right
// end of a big-endian field.
class FieldReader {
 public:
  explicit FieldReader(std::span<const std::uint8_t> blob) : blob_(blob) {}
  // Copies the bytes reversed, so the blob's least significant byte ends in the field's last byte.
  // A length of 128 fills the field's last 128 bytes. It checks no bounds, so the caller must size
  // the blob first.
  void Into(BYTE* field, std::size_t fieldSize, std::size_t length) {
    const auto from = blob_.begin() + static_cast<std::ptrdiff_t>(at_);
    std::reverse_copy(from, from + static_cast<std::ptrdiff_t>(length), field + fieldSize - length);
    at_ += length;
  }
  void Skip(std::size_t length) { at_ += length; }

 private:
  std::span<const std::uint8_t> blob_;
  std::size_t at_ = 0;
};

}  // namespace

PrivateKeyRecord::~PrivateKeyRecord() { OPENSSL_cleanse(&record, sizeof record); }

RSAPUBLICKEYBLOBEX PrivateKeyRecord::PublicKey() const {
  RSAPUBLICKEYBLOBEX key{};
  key.BitLen = record.BitLen;
  std::memcpy(key.Modulus, record.Modulus, sizeof key.Modulus);
  std::memcpy(key.PublicExponent, record.PublicExponent, sizeof key.PublicExponent);
  return key;
}

bool ReadRsaPrivateKeyBlob(std::span<const std::uint8_t> blob, PrivateKeyRecord& out) {
  if (blob.size() < kPublicBlobHeader) return false;
  const std::uint32_t bits = ReadLe32(blob, 12);
  if (bits != 1024 && bits != 2048) return false;
  const std::size_t n = bits / 8, half = n / 2;
  // For 1024 bits, n = 128 and half = 64, so the fields take 2 x 128 + 5 x 64 = 576 bytes and the
  // blob must be 596. This exact match is also what keeps the reader's unchecked copies inside the
  // blob.
  if (blob.size() != kPublicBlobHeader + 9 * bits / 16) return false;
  RSAPRIVATEKEYBLOBEX& r = out.record;
  r.BitLen = bits;
  const std::uint32_t exponent = ReadLe32(blob, 16);
  // Stored most significant byte first, so 65537 becomes 00 01 00 01.
  for (int i = 0; i < 4; ++i) r.PublicExponent[i] = static_cast<BYTE>(exponent >> (24 - 8 * i));
  FieldReader reader(blob);
  reader.Skip(kPublicBlobHeader);
  reader.Into(r.Modulus, sizeof r.Modulus, n);
  reader.Into(r.Prime1, sizeof r.Prime1, half);
  reader.Into(r.Prime2, sizeof r.Prime2, half);
  reader.Into(r.Prime1Exponent, sizeof r.Prime1Exponent, half);
  reader.Into(r.Prime2Exponent, sizeof r.Prime2Exponent, half);
  reader.Into(r.Coefficient, sizeof r.Coefficient, half);
  reader.Into(r.PrivateExponent, sizeof r.PrivateExponent, n);
  return true;
}

}  // namespace dornfel
