// What the public-key commands share: the container a Ref4 names, its two
// key slots, the user PIN that private-key use needs, and the card forms of
// keys and SM2 ciphertexts in command data (32-bit values little-endian)
// and in answers (32-bit values big-endian).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "apdu.h"
#include "bytes.h"
#include "card_state.h"
#include "rsa_keys.h"
#include "sm2_keys.h"
#include "status_words.h"

namespace tokensim {

namespace sw {
inline constexpr std::uint16_t keyNotFound = 0x6A82;       // no key of the needed kind in the slot
inline constexpr std::uint16_t signatureInvalid = 0x6988;  // a verification that fails
}  // namespace sw

// A value parsed from command data, or the status word that refuses it.
template <typename T>
using Parsed = std::variant<T, std::uint16_t>;

inline constexpr std::size_t kRef4Size = 4;

// Key spec of the Ex commands (P2): 1 the signing pair, 0 the exchange pair.
inline constexpr std::uint8_t kSigningSpec = 1;
inline constexpr std::uint8_t kExchangeSpec = 0;

// P1 00 and P2 the key spec (0 or 1) of the Ex commands; nullopt otherwise.
std::optional<std::uint8_t> keySpecOf(const Command& cmd);

struct KeyHome {
  Application* app = nullptr;
  ContainerState* container = nullptr;
};

// The container of the Ref4 read from `r` (6700 short, 6A88 unknown
// application, 6A94 unknown container); with `userPin`, also 6982 unless the
// application's user PIN is verified.
Parsed<KeyHome> keyHomeOf(CardState& card, ByteReader& r, bool userPin);

// The slot a key spec names; nullptr for any spec but 0 and 1.
std::optional<KeyPair>* slotOf(ContainerState& container, std::uint8_t spec);
// The key in a slot when it is of `algorithm`; nullptr otherwise.
const KeyPair* keyIn(const std::optional<KeyPair>& slot, KeyAlgorithm algorithm);

// Puts a key into a slot of the container, replacing the slot's key. A
// container holds keys of one algorithm: a key of the other one while the
// other slot is filled answers 6985; no room 6A84.
std::uint16_t storeKey(CardState& card, ContainerState& container, std::optional<KeyPair>& slot,
                       KeyPair key);

// Whether a container's keys have the shape of keys of one algorithm (for
// the state file): RSA 1024 or 2048 bits, SM2 256 bits with a 32-byte
// scalar. Key bytes that OpenSSL cannot use are found when a command uses
// them (6F00).
bool containerKeysSound(const ContainerState& container);

// Command-data forms.
// EPub: BitLen (4, 256, else 6A86), X (32), Y (32); a point off the curve 6A80.
Parsed<Sm2Point> readEccPublic(ByteReader& r);
// ECiph: X, Y, HASH, CipherLen (4), then CipherLen bytes.
Parsed<Sm2Cipher> readEccCipher(ByteReader& r);
// RPub: BitLen (4, 1024 or 2048, else 6A86), modulus (BitLen/8), exponent (4).
Parsed<RsaPublic> readRsaPublic(ByteReader& r);
// A 32-bit little-endian value that must equal `expected` (6A86 otherwise).
std::uint16_t expectU32LE(ByteReader& r, std::uint32_t expected);

// Answer forms.
// The four bytes in front of SM2 keys, ciphertexts and signatures: the bit
// length, 256, big-endian.
void writeEccPrefix(ByteWriter& w);
void writeEccPoint(ByteWriter& w, const Sm2Point& p);
// 00 00 01 00, X, Y, HASH, CipherLen (4, big-endian), cipher.
void writeEccCipher(ByteWriter& w, const Sm2Cipher& c);

// The status word of a parse that failed, or nullopt.
template <typename T>
std::optional<std::uint16_t> refusalOf(const Parsed<T>& p) {
  if (const auto* word = std::get_if<std::uint16_t>(&p)) return *word;
  return std::nullopt;
}

// The private key of an imported pair, enciphered under a symmetric key
// that came wrapped for the container: SM4-ECB without padding (also under
// the SM1 identifier when the card runs the SM1 stand-in). 6A86 for another
// algorithm, 6A80 for a key that is not 16 bytes or data not whole blocks.
Parsed<std::vector<std::uint8_t>> decipherImported(const PersistentState& card, std::uint32_t algId,
                                                   std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> data);

// A fresh random secret of `length` bytes.
std::optional<std::vector<std::uint8_t>> randomSecret(std::size_t length);

}  // namespace tokensim
