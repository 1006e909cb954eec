// PKCS#1 v1.5 block formatting (RFC 8017, 7.2 and 9.2) and checking.
#include "pkcs1_block.h"

#include "library_context.h"

#include <cstring>

namespace halvex {

// The padding is k - data - 3 bytes, and requiring data + 11 <= k keeps it at least 8. For
// example, k 128 with 20 data bytes gives 00 02, 105 padding bytes, 00, then the 20 data bytes.
uint32_t RSA_PutDataPkcs1Block(int keyKind, int blockType, std::span<uint8_t> block,
                               uint32_t* blockLength, std::span<const uint8_t> data, uint32_t k) {
  if (keyKind != kPkcs1Public && keyKind != kPkcs1Private) return kPkcs1KeyKindInvalid;
  if ((keyKind == kPkcs1Public && blockType != 2) || (keyKind == kPkcs1Private && blockType != 1)) {
    return kPkcs1TypeNotAllowed;
  }
  if (data.size() + 11 > k || block.size() < k) return kPkcs1DataTooLong;
  const size_t padding = k - data.size() - 3;
  block[0] = 0x00;
  block[1] = static_cast<uint8_t>(blockType);
  if (blockType == 1) {
    std::memset(block.data() + 2, 0xFF, padding);
  } else {
    // Non-zero random bytes: a zero drawn is drawn again.
    for (size_t i = 0; i < padding;) {
      uint8_t byte = 0;
      // A failed random draw returns kPkcs1DataTooLong with the block partly written.
      if (!randomBytes(std::span(&byte, 1))) return kPkcs1DataTooLong;
      if (byte != 0) block[2 + i++] = byte;
    }
  }
  block[2 + padding] = 0x00;
  // memmove allows data to overlap block.
  if (!data.empty()) std::memmove(block.data() + 3 + padding, data.data(), data.size());
  if (blockLength != nullptr) *blockLength = k;
  return kPkcs1Ok;
}

uint32_t RSA_GetDataPkcs1Block(std::span<const uint8_t> block, uint32_t* dataLength, int keyKind,
                               std::span<uint8_t> data, uint32_t expectedLength) {
  const size_t n = block.size();
  if (n < 2 || block[0] != 0x00) return kPkcs1FirstByteNotZero;
  if (keyKind != kPkcs1Public && keyKind != kPkcs1Private) return kPkcs1KeyKindInvalid;
  const uint8_t type = block[1];
  if ((keyKind == kPkcs1Public && type != 0 && type != 1) ||
      (keyKind == kPkcs1Private && type != 2)) {
    return kPkcs1TypeNotAllowed;
  }
  // Type 0 stores a count of at least 7 at byte 2, then that many zero bytes, then the 00
  // separator.
  size_t at = 2;  // position of the separator
  if (type == 1) {
    while (at < n && block[at] == 0xFF) ++at;
    if (at >= n || block[at] != 0x00) return kPkcs1NoSeparator;
  } else if (type == 2) {
    // Only type 2 must match expectedLength exactly.
    if (n != expectedLength) return kPkcs1LengthMismatch;
    // The separator must come before the last byte.
    while (at + 1 < n && block[at] != 0x00) ++at;
    if (at + 1 >= n) return kPkcs1NoSeparator;
  } else {
    if (n < 3 || block[2] < 7) return kPkcs1Type0ZeroRun;
    const size_t count = block[2];
    if (3 + count > n) return kPkcs1Type0ZeroRun;
    for (size_t i = 0; i < count; ++i) {
      if (block[3 + i] != 0x00) return kPkcs1Type0ZeroRun;
    }
    at = 3 + count;
    if (at >= n || block[at] != 0x00) return kPkcs1NoSeparator;
  }
  const size_t length = n - (at + 1);
  // The length is written before the padding and capacity checks, so the caller sees it even on
  // those failures.
  if (dataLength != nullptr) *dataLength = static_cast<uint32_t>(length);
  // Fewer than 8 padding bytes fails. For example, n 128 allows at most 117 data bytes.
  if (length + 11 > n) return type == 2 ? kPkcs1Type2ShortPadding : kPkcs1ShortPadding;
  if (length > data.size()) return kPkcs1OutputTooSmall;
  if (length != 0) std::memmove(data.data(), block.data() + at + 1, length);
  return kPkcs1Ok;
}

}  // namespace halvex
