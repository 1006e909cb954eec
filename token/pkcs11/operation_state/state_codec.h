// Little-endian writing and bounded reading of the operation-state string.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace halvex::state {

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void u32(uint32_t v);
  void u64(uint64_t v);
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  template <typename T>
  void words(const T* w, size_t count) {  // 32-bit words of a state
    for (size_t i = 0; i < count; ++i) u32(static_cast<uint32_t>(w[i]));
  }

 private:
  std::vector<uint8_t>& out_;
};

// Every read stays within the string; a read past its end makes ok() false
// and yields zeros.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in, size_t at = 0) : in_(in), at_(at) {}
  uint32_t u32();
  uint64_t u64();
  bool bytes(std::span<uint8_t> out);
  bool zeros(size_t n);  // reserved bytes, which must be zero
  template <typename T>
  void words(T* w, size_t count) {
    for (size_t i = 0; i < count; ++i) w[i] = static_cast<T>(u32());
  }
  bool ok() const { return ok_; }
  size_t at() const { return at_; }

 private:
  std::span<const uint8_t> in_;
  size_t at_;
  bool ok_ = true;
};

}  // namespace halvex::state
