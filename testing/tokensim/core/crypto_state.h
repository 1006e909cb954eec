// What the card keeps for its symmetric cryptography: session keys with the
// cipher and MAC operations running on them, and the digest in progress.
// Everything is plain bytes rather than library contexts, so that the state
// file carries a running operation to another process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tokensim {

inline constexpr std::size_t kCipherBlock = 16;

enum class BlockDirection : std::uint8_t { encrypt = 1, decrypt = 2, mac = 3 };

// An encryption, decryption or MAC between its init and its final.
struct BlockOperation {
  BlockDirection direction = BlockDirection::encrypt;
  std::uint32_t algId = 0;  // as the init gave it
  bool chained = false;     // CBC (and CBC-MAC); ECB otherwise
  bool padding = false;     // PKCS#7 on the last block
  bool started = false;     // some block has gone through (a MAC needs one)
  std::array<std::uint8_t, kCipherBlock> chain{};  // CBC: the IV, then the last cipher block
  // Input not processed yet: a partial block; a decryption with padding also
  // holds back its last whole block until the final.
  std::vector<std::uint8_t> held;
};

// A key on the card, named by its KeyRef (session_keys.h).
struct SessionKey {
  std::uint16_t appId = 0;        // 0 with containerId 0: set in plain
  std::uint16_t containerId = 0;
  std::uint16_t keyId = 0;
  std::uint32_t algId = 0;        // 0: set in plain, the algorithm comes with each init
  std::vector<std::uint8_t> key;  // 8, 16 or 24 bytes
  std::optional<BlockOperation> cipher;  // encryption or decryption
  std::optional<BlockOperation> mac;
};

// The one digest of the card between DigestInit and DigestFinal: the hash's
// chaining value, the count of bytes hashed and the bytes of the block not
// yet compressed.
struct DigestState {
  std::uint8_t algorithm = 0;  // the card code: 1 SM3, 2 SHA-1, 3 SHA-256
  std::array<std::uint32_t, 8> chain{};  // SHA-1 uses the first five words
  std::uint64_t length = 0;              // bytes taken in, the partial block included
  std::vector<std::uint8_t> partial;     // fewer than 64 bytes
};

}  // namespace tokensim
