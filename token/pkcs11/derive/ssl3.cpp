// The SSL 3.0 key schedule on MD5 and SHA-1: block i of a secret is
// MD5(secret || SHA-1(salt_i || secret || random_1 || random_2)), salt_i
// being the letter 'A' + i - 1 written i times.
#include "key_derivation.h"

#include "library_context.h"

#include <openssl/crypto.h>

#include <string>

namespace halvex {
namespace {

// Builds one 16-byte block: SHA-1 over the salt, the secret and the two randoms in the order
// passed, then MD5 over the secret and that 20-byte digest. The order of the randoms is the
// caller's choice: the master secret passes client then server, and the key block passes server
// then client.
std::array<uint8_t, 16> ssl3Block(size_t i, std::span<const uint8_t> secret,
                                  std::span<const uint8_t> first, std::span<const uint8_t> second) {
  // Salt i is i copies of the i-th letter: i = 1 gives "A", i = 3 gives "CCC", and i = 10 gives
  // "JJJJJJJJJJ".
  const std::string salt(i, static_cast<char>('A' + i - 1));
  std::array<uint8_t, 20> inner{};
  std::array<uint8_t, 16> block{};
  const std::span<const uint8_t> saltBytes(reinterpret_cast<const uint8_t*>(salt.data()), salt.size());
  digestOf("SHA1", {saltBytes, secret, first, second}, inner);
  digestOf("MD5", {secret, inner}, block);
  // The intermediate SHA-1 digest is derived from the secret, so it is wiped before the stack
  // frame is released.
  OPENSSL_cleanse(inner.data(), inner.size());
  return block;
}

}  // namespace

std::array<uint8_t, kSsl3SecretLength> ssl3MasterSecret(std::span<const uint8_t> preMaster,
                                                        std::span<const uint8_t> clientRandom,
                                                        std::span<const uint8_t> serverRandom) {
  std::array<uint8_t, kSsl3SecretLength> master{};
  // Three blocks fill the 48-byte master secret, and block i lands at offset (i - 1) * 16: block 1
  // at 0, block 2 at 16, block 3 at 32.
  for (size_t i = 1; i <= 3; ++i) {
    const auto block = ssl3Block(i, preMaster, clientRandom, serverRandom);
    std::copy(block.begin(), block.end(), master.begin() + (i - 1) * 16);
  }
  return master;
}

std::vector<uint8_t> ssl3KeyBlock(std::span<const uint8_t> master,
                                  std::span<const uint8_t> serverRandom,
                                  std::span<const uint8_t> clientRandom, size_t blocks) {
  std::vector<uint8_t> out;
  out.reserve(blocks * 16);
  // The loop also stops at kSsl3MaxBlocks. Asking for 12 blocks therefore returns 160 bytes, not
  // 192, and asking for 0 returns an empty vector.
  for (size_t i = 1; i <= blocks && i <= kSsl3MaxBlocks; ++i) {
    const auto block = ssl3Block(i, master, serverRandom, clientRandom);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

}  // namespace halvex
