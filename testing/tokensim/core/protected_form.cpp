/*
 * Checks and opens the protected PIN commands. The data is a prefix, SM4-ECB blocks and a 4-byte
 * MAC. The MAC must match before anything is decrypted, and the decrypted blocks must form a valid
 * PIN block.
 */
#include "protected_form.h"

#include <utility>

#include <openssl/crypto.h>

#include "apdu.h"
#include "bytes.h"
#include "pin_crypto.h"

namespace tokensim {

// At least one whole block after the prefix, plus the MAC: with a 2-byte prefix, 22 bytes is the
// smallest that fits.
bool protectedShapeFits(const Command& cmd, std::size_t prefix) {
  if (cmd.data.size() < prefix + kSm4Block + kMacSize) return false;
  return (cmd.data.size() - prefix - kMacSize) % kSm4Block == 0;
}

OpenedBlock openProtected(const Command& cmd, std::size_t prefix, const Sm4Key& key,
                          std::span<const std::uint8_t> challenge) {
  const auto body = cmd.data.first(cmd.data.size() - kMacSize);
  const auto mac = cmd.data.last(kMacSize);

  // The MAC covers the header, a 00 byte, the full data length including the MAC (16 bits
  // big-endian), and the prefix and cipher blocks.
  std::vector<std::uint8_t> macked(cmd.header.begin(), cmd.header.end());
  ByteWriter w(macked);
  w.u8(0x00);
  w.u16BE(static_cast<std::uint16_t>(cmd.data.size()));
  w.bytes(body);
  const auto iv = macIvOf(challenge);
  const auto expected = pinMacOf(key, iv, macked);
  if (!expected) return {};
  // The MAC is tested before decryption, so a wrong PIN key always shows as wrongMac, never as
  // malformed.
  if (CRYPTO_memcmp(expected->data(), mac.data(), kMacSize) != 0) return {Opened::wrongMac, {}};

  const auto plain = sm4EcbDecrypt(key, body.subspan(prefix));
  if (!plain) return {};
  auto data = pinBlockData(*plain);
  if (!data) return {Opened::malformed, {}};
  return {Opened::ok, std::move(*data)};
}

}  // namespace tokensim
