// A byte buffer for key material: wiped before its memory is given back,
// when replaced and when destroyed.
#ifndef TESSMOOR_FOUNDATION_CRYPTO_SECURE_BYTES_H
#define TESSMOOR_FOUNDATION_CRYPTO_SECURE_BYTES_H

#include <openssl/crypto.h>

#include <cstdint>
#include <span>
#include <vector>

namespace tessmoor {

class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(size_t size) : bytes_(size) {}
  explicit SecureBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  ~SecureBytes() { clear(); }

  void assign(std::span<const uint8_t> bytes) {
    clear();
    bytes_.assign(bytes.begin(), bytes.end());
  }
  void clear() {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  // Shortens without giving memory back; the dropped tail is wiped.
  void shrink(size_t size) {
    if (size < bytes_.size()) {
      OPENSSL_cleanse(bytes_.data() + size, bytes_.size() - size);
      bytes_.resize(size);
    }
  }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> span() const { return bytes_; }
  std::span<uint8_t> span() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace tessmoor

#endif
