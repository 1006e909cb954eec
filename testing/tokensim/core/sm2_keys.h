// SM2 (GM/T 0003) on OpenSSL: keys, signatures of a given digest,
// encryption with the C1 C3 C2 parts and the key exchange (Z values are in
// sm2_z.h).
// A container key is kept as its 32-byte private scalar; the public point
// is derived from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "card_state.h"

namespace tokensim {

inline constexpr std::size_t kSm2Size = 32;
inline constexpr std::uint32_t kSm2Bits = 256;

using Sm2Value = std::array<std::uint8_t, kSm2Size>;

struct Sm2Point {
  Sm2Value x{};
  Sm2Value y{};
};

// C1 (a point), C3 (the SM3 check value) and C2 (the enciphered data).
struct Sm2Cipher {
  Sm2Point c1;
  Sm2Value hash{};
  std::vector<std::uint8_t> cipher;
};

std::optional<KeyPair> generateSm2Key();
// The public point of a private scalar in [1, n-2]; nullopt for any other.
std::optional<Sm2Point> sm2PublicOf(std::span<const std::uint8_t> privateKey);
// A pair given by its parts, when the point is the scalar's.
std::optional<KeyPair> sm2KeyFrom(const Sm2Point& publicKey,
                                  std::span<const std::uint8_t> privateKey);
bool sm2PointValid(const Sm2Point& point);

// r (32) and s (32) over the digest as given (no Z, no hashing).
std::optional<std::array<std::uint8_t, 2 * kSm2Size>> sm2Sign(const KeyPair& key,
                                                              std::span<const std::uint8_t> digest);
bool sm2Verify(const Sm2Point& key, std::span<const std::uint8_t> digest,
               std::span<const std::uint8_t> signature);

std::optional<Sm2Cipher> sm2Encrypt(const Sm2Point& key, std::span<const std::uint8_t> plain);
// nullopt when C1 is no curve point or C3 does not match.
std::optional<std::vector<std::uint8_t>> sm2Decrypt(std::span<const std::uint8_t> privateKey,
                                                    const Sm2Cipher& cipher);

// One side of the key exchange: the own static and temporary private keys,
// the other side's static and temporary public keys, the initiator's and
// the responder's Z; `length` key bytes from the KDF.
struct Sm2ExchangeInput {
  std::span<const std::uint8_t> ownPrivate;
  std::span<const std::uint8_t> ownTempPrivate;
  Sm2Point peerPublic;
  Sm2Point peerTempPublic;
  Sm2Value zInitiator{};
  Sm2Value zResponder{};
  std::size_t length = 0;
};
std::optional<std::vector<std::uint8_t>> sm2ExchangeKey(const Sm2ExchangeInput& in);

}  // namespace tokensim
