// A heap byte buffer that is wiped before it is freed: command and answer
// buffers may hold PIN blocks, keys or plain text.
//
// By default it starts zeroed and is wiped whole. A buffer made with
// kWipeUsed starts unset and wipes only the bytes marked used: the per-
// command buffers are sized for the largest answer but mostly carry a few
// bytes, and filling and wiping all of them each time costs more than the
// command.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace pemberx {

struct WipeUsed {};
inline constexpr WipeUsed kWipeUsed{};

class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t size)
      : bytes_(std::make_unique<std::uint8_t[]>(size)), size_(size), used_(size) {}
  WipedBuffer(std::size_t size, WipeUsed)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() {
    if (used_ != 0) OPENSSL_cleanse(bytes_.get(), used_);
  }
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  // The first `count` bytes were written: they are wiped at the end.
  void markUsed(std::size_t count) { used_ = std::max(used_, std::min(count, size_)); }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
  std::size_t used_ = 0;
};

}  // namespace pemberx
