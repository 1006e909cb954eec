/*
 * Builds the host side of the PIN scheme: it hashes a PIN into an SM4 key, lays out and encrypts
 * length-prefixed PIN blocks, and computes a truncated CBC MAC for the protected commands. Every
 * intermediate buffer of plain or padded data is a wiped one.
 */
#include "pin_block.h"

#include "sm4.h"
#include "wiped_buffer.h"

#include <openssl/sha.h>

#include <algorithm>

void Kiv_PinToKey(std::span<const std::uint8_t> pin, pemberx::PinKey& key) {
  pemberx::SecretBytes<SHA_DIGEST_LENGTH> digest;
  SHA1(pin.data(), pin.size(), digest.data());
  // SHA-1 gives 20 bytes; only the first 16 become the SM4 key.
  std::copy_n(digest.data(), 16, key.data());
}

namespace {

// `data` followed by 80 and zero bytes up to the next multiple of 16 (a
// whole block when it already is one), into a buffer that is wiped.
void PadInto(std::span<const std::uint8_t> data, pemberx::WipedBuffer& padded) {
  std::copy(data.begin(), data.end(), padded.data());
  padded[data.size()] = 0x80;  // the rest is zero already
}

// This always leaves at least one byte of padding room: 9 bytes give 16, and 16 bytes give 32.
constexpr std::size_t PaddedLength(std::size_t length) { return length / 16 * 16 + 16; }

}  // namespace

std::uint32_t Kiv_EncryptPinBlock(std::span<const std::uint8_t> data,
                                  std::span<const std::uint8_t, 16> key,
                                  std::span<std::uint8_t> out, std::uint32_t& outLen) {
  outLen = 0;
  const std::size_t blockLen = pemberx::PinBlockLength(data.size());
  // The length is stored in two bytes, so 65535 is the largest allowed; for example, 8 bytes of
  // data need (2 + 8) / 16 * 16 + 16 = 16 bytes.
  if (data.size() > 0xFFFF || out.size() < blockLen) return 1;
  pemberx::WipedBuffer plain(blockLen);
  plain[0] = static_cast<std::uint8_t>(data.size());
  plain[1] = static_cast<std::uint8_t>(data.size() >> 8);
  std::copy(data.begin(), data.end(), plain.data() + 2);
  plain[2 + data.size()] = 0x80;
  return Kiv_Sm4EncryptEcb(key, std::span<const std::uint8_t>(plain.data(), blockLen), out, outLen);
}

void Kiv_CalcPinMac(std::span<const std::uint8_t> data, std::span<const std::uint8_t, 16> key,
                    std::span<const std::uint8_t, 16> iv, std::span<std::uint8_t, 4> mac) {
  const std::size_t paddedLen = PaddedLength(data.size());
  pemberx::WipedBuffer padded(paddedLen);
  PadInto(data, padded);
  pemberx::WipedBuffer cipher(paddedLen);
  std::uint32_t cipherLen = 0;
  Kiv_Sm4EncryptCbc(key, iv, std::span<const std::uint8_t>(padded.data(), paddedLen),
                    std::span<std::uint8_t>(cipher.data(), paddedLen), cipherLen);
  // The MAC is the first 4 bytes of the final 16-byte cipher block.
  std::copy_n(cipher.data() + paddedLen - 16, 4, mac.begin());
}
