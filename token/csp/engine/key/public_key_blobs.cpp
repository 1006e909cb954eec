/*
 * Builds and parses PUBLICKEYBLOBs for the token's RSA and SM2 public-key records. Both writers
 * begin with the same 8-byte header (blob type, version, two zero bytes, algorithm) followed by a
 * magic word. That puts the bit length at offset 12 and the exponent, or a zero word, at 16. The
 * readers depend on those offsets and accept a blob only when its size matches the layout exactly.
 * RSA fields are byte-reversed between the record's big-endian, right-aligned arrays and the
 * blob's least-significant-first order, while SM2 coordinates are copied without reversal.
 */
#include "public_key_blobs.h"

#include <algorithm>

namespace dornfel {
namespace {

constexpr std::size_t kCoordinate = 32;

void WriteHeader(Bytes& out, ALG_ID algorithm) {
  out.insert(out.end(), {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, 0});
  WriteLe32(out, algorithm);
}

bool SupportedRsaBits(std::uint32_t bits) { return bits == 1024 || bits == 2048; }

}  // namespace

// Assembles four bytes least significant first, so bytes 01 00 01 00 give 0x00010001. The caller
// must keep at + 4 within the span, as the size checks before each call do.
std::uint32_t ReadLe32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

// Appends the low byte first, so 0x00010001 goes out as 01 00 01 00.
void WriteLe32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::optional<Bytes> RsaPublicKeyBlob(ALG_ID algorithm, const RSAPUBLICKEYBLOBEX& key) {
  if (!SupportedRsaBits(key.BitLen)) return std::nullopt;
  const std::size_t bytes = key.BitLen / 8;
  Bytes blob;
  WriteHeader(blob, algorithm);
  WriteLe32(blob, RSA1_MAGIC);
  WriteLe32(blob, key.BitLen);
  // The record's exponent is big-endian.
  WriteLe32(blob, std::uint32_t{key.PublicExponent[0]} << 24 |
                      std::uint32_t{key.PublicExponent[1]} << 16 |
                      std::uint32_t{key.PublicExponent[2]} << 8 | key.PublicExponent[3]);
  // The modulus occupies the last `bytes` bytes of the record's field, and walking it backwards
  // writes the least significant byte first. A 2048-bit key gives 256 modulus bytes and a 276-byte
  // blob.
  const BYTE* modulus = key.Modulus + sizeof key.Modulus - bytes;
  blob.insert(blob.end(), std::reverse_iterator(modulus + bytes), std::reverse_iterator(modulus));
  return blob;
}

Bytes Sm2PublicKeyBlob(ALG_ID algorithm, const ECCPUBLICKEYBLOB& key) {
  Bytes blob;
  WriteHeader(blob, algorithm);
  WriteLe32(blob, ECC1_MAGIC);
  // The coordinate length goes out in bytes, followed by a zero word. That puts X at offset 20 and
  // Y at 52, for 84 bytes in all.
  WriteLe32(blob, kCoordinate);
  WriteLe32(blob, 0);
  // Only the last 32 bytes of each coordinate field are written, kept in the record's own byte
  // order.
  blob.insert(blob.end(), key.XCoordinate + sizeof key.XCoordinate - kCoordinate,
              key.XCoordinate + sizeof key.XCoordinate);
  blob.insert(blob.end(), key.YCoordinate + sizeof key.YCoordinate - kCoordinate,
              key.YCoordinate + sizeof key.YCoordinate);
  return blob;
}

std::optional<RSAPUBLICKEYBLOBEX> RsaRecordOf(std::span<const std::uint8_t> blob) {
  // The 20 header bytes must be present before any field is read, and offset 8 must hold the RSA
  // magic.
  if (blob.size() < kPublicBlobHeader || ReadLe32(blob, 8) != RSA1_MAGIC) return std::nullopt;
  const std::uint32_t bits = ReadLe32(blob, 12);
  // The size must match exactly: 148 bytes for 1024 bits, 276 for 2048.
  if (!SupportedRsaBits(bits) || blob.size() != kPublicBlobHeader + bits / 8) return std::nullopt;
  const std::uint32_t exponent = ReadLe32(blob, 16);
  RSAPUBLICKEYBLOBEX key{};
  key.BitLen = bits;
  // Splits the little-endian exponent into the record most significant byte first, the reverse of
  // what RsaPublicKeyBlob does.
  key.PublicExponent[0] = static_cast<BYTE>(exponent >> 24);
  key.PublicExponent[1] = static_cast<BYTE>(exponent >> 16);
  key.PublicExponent[2] = static_cast<BYTE>(exponent >> 8);
  key.PublicExponent[3] = static_cast<BYTE>(exponent);
  // Everything after the header is the modulus. Reversed, it lands right-aligned in the field, and
  // the leading bytes stay zero from key{}.
  std::reverse_copy(blob.begin() + kPublicBlobHeader, blob.end(),
                    key.Modulus + sizeof key.Modulus - bits / 8);
  return key;
}

std::optional<ECCPUBLICKEYBLOB> Sm2RecordOf(std::span<const std::uint8_t> blob) {
  // The coordinate length is written as 32 bytes; 256 (bits) is read as well.
  if (blob.size() != kSm2PublicBlobSize || ReadLe32(blob, 8) != ECC1_MAGIC ||
      (ReadLe32(blob, 12) != kCoordinate && ReadLe32(blob, 12) != 8 * kCoordinate))
    return std::nullopt;
  ECCPUBLICKEYBLOB key{};
  // The bit length is set to 256 whichever of the two accepted length values the blob carried.
  key.BitLen = 256;
  // X and Y come from the fixed offsets 20 and 52 and go into the right end of each field,
  // unreversed.
  std::copy_n(blob.begin() + 20, kCoordinate, key.XCoordinate + sizeof key.XCoordinate - kCoordinate);
  std::copy_n(blob.begin() + 52, kCoordinate, key.YCoordinate + sizeof key.YCoordinate - kCoordinate);
  return key;
}

}  // namespace dornfel
