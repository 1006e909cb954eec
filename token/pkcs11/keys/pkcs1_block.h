// PKCS#1 v1.5 blocks formatted and checked on the host around the token's
// raw RSA operations. Results are the block codes below; 0 is success.
#pragma once

#include <cstdint>
#include <span>

namespace halvex {

enum Pkcs1Code : uint32_t {
  kPkcs1Ok = 0,
  kPkcs1TypeNotAllowed = 0x1E,
  kPkcs1KeyKindInvalid = 0x1F,
  kPkcs1DataTooLong = 0x20,
  kPkcs1FirstByteNotZero = 0x22,
  kPkcs1Type0ZeroRun = 0x23,
  kPkcs1NoSeparator = 0x24,
  kPkcs1ShortPadding = 0x25,
  kPkcs1LengthMismatch = 0x26,
  kPkcs1Type2ShortPadding = 0x27,
  kPkcs1OutputTooSmall = 0x28,  // the caller's output cannot hold the data
};

enum Pkcs1KeyKind : int { kPkcs1Public = 0, kPkcs1Private = 1 };

// Builds the block of `k` bytes around `data` into `block` (which holds at
// least k bytes): key kind 0 takes block type 2 (random non-zero padding),
// key kind 1 block type 1 (0xFF padding). *blockLength becomes k.
uint32_t RSA_PutDataPkcs1Block(int keyKind, int blockType, std::span<uint8_t> block,
                               uint32_t* blockLength, std::span<const uint8_t> data, uint32_t k);

// Checks `block` and copies the data it carries into `data` (its size is
// the capacity; the block and the output may be the same buffer). Key kind
// 0 accepts block types 0 and 1, key kind 1 type 2 of `expectedLength`
// bytes. *dataLength receives the data's length.
uint32_t RSA_GetDataPkcs1Block(std::span<const uint8_t> block, uint32_t* dataLength, int keyKind,
                               std::span<uint8_t> data, uint32_t expectedLength);

}  // namespace halvex
