// The host side of the PIN scheme: PIN keys, encrypted PIN blocks and the
// 4-byte MAC of the protected commands. No card involved.
//
// PIN key: the first 16 bytes of SHA-1 over the PIN text (without NUL).
// PIN block of data D: len low, len high, D, 80, 00 ... up to the next
// multiple of 16 (a whole block 80 00 .. 00 when 2 + len already is one),
// encrypted with SM4-ECB under a key.
// MAC: the input padded with 80 00 .. (a whole block when already a
// multiple of 16), SM4-CBC under the key and an IV, the first 4 bytes of
// the last cipher block.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace pemberx {

// Fixed-size secret bytes (a PIN key, a device key), wiped when they go.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

using PinKey = SecretBytes<16>;

// The longest data a PIN block is built of here: a new PIN of at most 109
// bytes keeps the command data of the PIN commands within 128 bytes.
inline constexpr std::size_t kMaxNewPinLength = 109;
// The largest block this scheme makes (of kMaxNewPinLength bytes).
inline constexpr std::size_t kMaxPinBlockSize = 112;

// The length of the PIN block of `dataLen` bytes of data.
constexpr std::size_t PinBlockLength(std::size_t dataLen) { return (2 + dataLen) / 16 * 16 + 16; }

}  // namespace pemberx

// key = the first 16 bytes of SHA-1(pin).
void Kiv_PinToKey(std::span<const std::uint8_t> pin, pemberx::PinKey& key);
inline void Kiv_PinToKey(std::string_view pin, pemberx::PinKey& key) {
  Kiv_PinToKey(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pin.data()),
                                             pin.size()),
               key);
}
// Builds the PIN block of `data` and encrypts it under `key` into `out`;
// outLen = PinBlockLength(data.size()). 1 (outLen 0) when `data` is longer
// than 65535 bytes or `out` is too small; 0 otherwise.
std::uint32_t Kiv_EncryptPinBlock(std::span<const std::uint8_t> data,
                                  std::span<const std::uint8_t, 16> key,
                                  std::span<std::uint8_t> out, std::uint32_t& outLen);
// The 4-byte MAC of `data` under `key` and the 16-byte `iv`.
void Kiv_CalcPinMac(std::span<const std::uint8_t> data, std::span<const std::uint8_t, 16> key,
                    std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t, 4> mac);
