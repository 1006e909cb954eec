// A heap byte buffer that is wiped before it is freed: command and answer
// buffers may hold PIN blocks, keys or plain text.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

namespace pemberx {

class WipedBuffer {
 public:
  explicit WipedBuffer(std::size_t size) : bytes_(size) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace pemberx
