/*
 * Appends numbers as little-endian bytes to a caller's vector and reads them back through a
 * bounds-checked cursor; e.g. u32(0x01020304) appends 04 03 02 01. A Reader's failure sticks:
 * after one short read, every later read fails and yields zero or false, so a caller can read a
 * whole record and check ok() once.
 */
#include "state_codec.h"

namespace halvex::state {

void Writer::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Writer::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Reader::u32() {
  if (!ok_ || in_.size() - at_ < 4) {
    ok_ = false;
    return 0;
  }
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in_[at_ + i]) << (8 * i);
  at_ += 4;
  return v;
}

// Low word first, which matches Writer::u64.
uint64_t Reader::u64() {
  const uint64_t low = u32();
  const uint64_t high = u32();
  return low | (high << 32);
}

bool Reader::bytes(std::span<uint8_t> out) {
  if (!ok_ || in_.size() - at_ < out.size()) {
    ok_ = false;
    return false;
  }
  if (!out.empty()) std::memcpy(out.data(), in_.data() + at_, out.size());
  at_ += out.size();
  return true;
}

// The n bytes are consumed even when one of them is nonzero; ok() then turns false.
bool Reader::zeros(size_t n) {
  if (!ok_ || in_.size() - at_ < n) {
    ok_ = false;
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (in_[at_ + i] != 0) ok_ = false;
  }
  at_ += n;
  return ok_;
}

}  // namespace halvex::state
