/*
 * Converts SM2 ciphertexts between the SKF blob and the normal form 0x04 || X || Y || HASH ||
 * Cipher. Raw2Normal copies only the upper 32 bytes of each 64-byte coordinate field and sizes its
 * output through CheckOutLength. Normal2Raw zeroes the blob's fixed part, puts each coordinate
 * back in the upper half of its field, and writes CipherLen little-endian. It takes the field
 * offsets from LayoutOf, so 114- and 115-byte inputs carrying an extra sign byte are still read.
 */
#include "foundation/crypto/sm2_cipher.h"

#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <algorithm>
#include <string>

namespace tessmoor {

namespace sm2blob {

uint32_t CipherLen(std::span<const uint8_t> blob) {
  // Little-endian: byte 160 is the lowest. Bytes 10 00 00 00 give 16.
  return uint32_t{blob[kCipherLen]} | uint32_t{blob[kCipherLen + 1]} << 8 | uint32_t{blob[kCipherLen + 2]} << 16 |
         uint32_t{blob[kCipherLen + 3]} << 24;
}

void SetCipherLen(std::span<uint8_t> blob, uint32_t len) {
  // The inverse of CipherLen: a len of 0x0110 writes 10 01 00 00.
  for (size_t i = 0; i < 4; ++i) blob[kCipherLen + i] = static_cast<uint8_t>(len >> (8 * i));
}

}  // namespace sm2blob

namespace {

// Upper-case hex, used only to put a whole odd-sized input into the trace.
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

struct NormalLayout {
  size_t x;
  size_t y;
  size_t hash;
};

// Where the fields of a normal-form input start. 114 and 115 bytes come from
// peers that wrote a coordinate with an extra sign byte.
NormalLayout LayoutOf(std::span<const uint8_t> in) {
  static constexpr const char* kTag = "CSM2CipherConvert::Normal2Raw";
  // Every size other than 114 and 115 takes the plain offsets: X right after the 0x04 byte, then Y
  // at 33 and HASH at 65.
  if (in.size() != 114 && in.size() != 115) return {1, 33, 65};
  KM_TRACE(kTag, "This is wrong cipher! ulLen = 0x%zx", in.size());
  KM_TRACE(kTag, "Cipher:%s", Hex(in).c_str());
  // At 115 bytes both coordinates carry an extra byte: X from 2, Y from 35, HASH from 67, leaving
  // 115 - 99 = 16 cipher bytes.
  if (in.size() == 115) {
    KM_TRACE(kTag, "Deal with it as CASE1!");
    return {2, 35, 67};
  }
  // At 114 bytes one coordinate carries an extra byte. A zero at 1 is taken as X's sign byte when
  // byte 33 is non-zero, or when byte 2 has its high bit set. Example: in[1]=0x00 and in[33]=0x5A
  // give {2, 34, 66}, and the cipher is bytes 98 to 113.
  if (in[1] == 0) {
    if (in[33] != 0) {
      KM_TRACE(kTag, "Deal with it as CASE3!");
      return {2, 34, 66};
    }
    if (in[2] & 0x80) {
      KM_TRACE(kTag, (in[34] & 0x80) ? "Deal with it as CASE6!" : "Deal with it as CASE5!");
      return {2, 34, 66};
    }
    KM_TRACE(kTag, "Deal with it as CASE4!");
  } else {
    KM_TRACE(kTag, "Deal with it as CASE2!");
  }
  // Otherwise X stays at 1 and the extra byte is taken to sit before Y, so Y starts at 34. Both
  // 114-byte layouts leave 16 cipher bytes.
  return {1, 34, 66};
}

}  // namespace

KeyManagerResult CSM2CipherConvert::Raw2Normal(std::span<const uint8_t> blob, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CSM2CipherConvert::Raw2Normal";
  KM_TRACE_BEGIN(kTag);
  if (blob.data() == nullptr || outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "Parameter is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // CipherLen can only be read once bytes 160 to 163 exist.
  if (blob.size() < sm2blob::kCipher) {
    KM_TRACE_ERROR(kTag, "Cipher blob is too short! ulLen=0x%zx", blob.size());
    return KMR_INVALID_DATA;
  }
  const uint32_t cipherLen = sm2blob::CipherLen(blob);
  if (cipherLen == 0) {
    KM_TRACE_ERROR(kTag, "CipherLen is 0!");
    return KMR_BAD_ARGUMENT;
  }
  // The remainder is compared rather than kCipher + cipherLen, so the sum cannot wrap.
  if (blob.size() - sm2blob::kCipher < cipherLen) {
    KM_TRACE_ERROR(kTag, "Cipher blob is shorter than its CipherLen! CipherLen=0x%x", cipherLen);
    return KMR_INVALID_DATA;
  }
  // The sum is taken in 64 bits because a CipherLen near UINT32_MAX plus 97 would wrap in 32 bits.
  const uint64_t needed = uint64_t{cipherLen} + kSm2NormalFixed;
  if (needed > UINT32_MAX) return KMR_INVALID_DATA;
  // When CheckOutLength gives a result (the length query, or a buffer that is too small, as its
  // log strings show), that result is returned before any byte is written.
  if (const auto answered = CheckOutLength(
          LengthLog{kTag, "Return the requested length:0x%x",
                    "Buffer is too small! The requested buffer length: 0x%x, but input buffer length:0x%x"},
          static_cast<uint32_t>(needed), out, outLen)) {
    return *answered;
  }
  uint8_t* p = out;
  *p++ = 0x04;
  // Only bytes 32 to 63 of X and 96 to 127 of Y are copied; the first half of each 64-byte field
  // is skipped.
  p = std::copy_n(blob.begin() + sm2blob::kX + sm2blob::kCoordinate, sm2blob::kCoordinate, p);
  p = std::copy_n(blob.begin() + sm2blob::kY + sm2blob::kCoordinate, sm2blob::kCoordinate, p);
  p = std::copy_n(blob.begin() + sm2blob::kHash, sm2blob::kHashBytes, p);
  std::copy_n(blob.begin() + sm2blob::kCipher, cipherLen, p);
  *outLen = static_cast<uint32_t>(needed);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CSM2CipherConvert::Normal2Raw(std::span<const uint8_t> normal, std::span<uint8_t> blob) {
  static constexpr const char* kTag = "CSM2CipherConvert::Normal2Raw";
  KM_TRACE_BEGIN(kTag);
  if (normal.data() == nullptr || normal.empty() || blob.data() == nullptr) {
    KM_TRACE_ERROR(kTag, "Parameter is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The input needs at least 98 bytes: the 97-byte fixed part plus one cipher byte.
  if (normal.size() <= kSm2NormalFixed) {
    KM_TRACE_ERROR(kTag, "Cipher is too short! ulLen = 0x%zx", normal.size());
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  const NormalLayout at = LayoutOf(normal);
  const size_t cipherStart = at.hash + sm2blob::kHashBytes;
  const size_t cipherLen = normal.size() - cipherStart;
  // All three conditions are checked before anything is written, so a short blob stays untouched.
  // The first condition keeps the length within the 32-bit CipherLen field.
  if (cipherLen > UINT32_MAX || blob.size() < sm2blob::kCipher || blob.size() - sm2blob::kCipher < cipherLen) {
    KM_TRACE_ERROR(kTag, "Buffer is too small! The requested buffer length: 0x%zx, but input buffer length:0x%zx",
                   sm2blob::kCipher + cipherLen, blob.size());
    return KMR_BUFFER_TOO_SMALL;
  }
  // The whole fixed part is zeroed first, so the lower half of each coordinate field is zero and
  // the upper half receives the coordinate.
  std::fill_n(blob.begin(), sm2blob::kCipher, 0);
  std::copy_n(normal.begin() + at.x, sm2blob::kCoordinate, blob.begin() + sm2blob::kX + sm2blob::kCoordinate);
  std::copy_n(normal.begin() + at.y, sm2blob::kCoordinate, blob.begin() + sm2blob::kY + sm2blob::kCoordinate);
  std::copy_n(normal.begin() + at.hash, sm2blob::kHashBytes, blob.begin() + sm2blob::kHash);
  sm2blob::SetCipherLen(blob, static_cast<uint32_t>(cipherLen));
  std::copy_n(normal.begin() + cipherStart, cipherLen, blob.begin() + sm2blob::kCipher);
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
