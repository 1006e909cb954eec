// RSA keys of 1024 and 2048 bits on OpenSSL: generation, the numbers of a
// key at the fixed widths the card's answers use, checked import, and the
// operations (PKCS#1 v1.5 signatures and key wrapping, raw operations).
// A container key is kept as PKCS#1 RSAPrivateKey DER.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "card_state.h"

namespace tokensim {

inline constexpr std::size_t kRsaExponentSize = 4;

bool rsaBitsSupported(std::uint32_t bits);

// A key's numbers, each big-endian at its fixed width: modulus and private
// exponent bits/8 bytes, the public exponent 4 bytes, the primes and CRT
// values bits/16 bytes.
struct RsaNumbers {
  std::uint32_t bits = 0;
  std::vector<std::uint8_t> modulus;
  std::vector<std::uint8_t> exponent;
  std::vector<std::uint8_t> privateExponent;
  std::vector<std::uint8_t> prime1;
  std::vector<std::uint8_t> prime2;
  std::vector<std::uint8_t> exponent1;
  std::vector<std::uint8_t> exponent2;
  std::vector<std::uint8_t> coefficient;
};

struct RsaPublic {
  std::uint32_t bits = 0;
  std::vector<std::uint8_t> modulus;   // bits/8 bytes
  std::vector<std::uint8_t> exponent;  // 4 bytes
};

std::optional<KeyPair> generateRsaKey(std::uint32_t bits);
std::optional<RsaNumbers> rsaNumbersOf(const KeyPair& key);
// A key made of these numbers when they hang together (n = pq, the CRT
// values, e·d = 1 mod p-1 and q-1, a modulus of exactly `bits` bits).
std::optional<KeyPair> rsaKeyFromNumbers(const RsaNumbers& numbers);
// A PKCS#1 RSAPrivateKey followed by at most one block of padding.
std::optional<KeyPair> rsaKeyFromDer(std::span<const std::uint8_t> der);
RsaPublic rsaPublicOf(const RsaNumbers& numbers);

// The operations answer nullopt when the input does not fit the key (too
// long, a value not below the modulus, bad padding) or OpenSSL fails.
// PKCS#1 v1.5 block type 1 over the data as given: no hashing, no DigestInfo.
std::optional<std::vector<std::uint8_t>> rsaSign(const KeyPair& key,
                                                 std::span<const std::uint8_t> data);
bool rsaVerify(const RsaPublic& key, std::span<const std::uint8_t> data,
               std::span<const std::uint8_t> signature);
// The input as an integer below the modulus; the result is bits/8 bytes.
std::optional<std::vector<std::uint8_t>> rsaPrivateRaw(const KeyPair& key,
                                                       std::span<const std::uint8_t> input);
std::optional<std::vector<std::uint8_t>> rsaPublicRaw(const RsaPublic& key,
                                                      std::span<const std::uint8_t> input);
// The private operation by the Chinese remainder theorem alone (the caller's
// key without modulus and exponents).
std::optional<std::vector<std::uint8_t>> rsaCrtRaw(std::uint32_t bits, const RsaNumbers& crt,
                                                   std::span<const std::uint8_t> input);
// PKCS#1 v1.5 block type 2.
std::optional<std::vector<std::uint8_t>> rsaWrap(const RsaPublic& key,
                                                 std::span<const std::uint8_t> secret);
std::optional<std::vector<std::uint8_t>> rsaUnwrap(const KeyPair& key,
                                                   std::span<const std::uint8_t> wrapped);

}  // namespace tokensim
