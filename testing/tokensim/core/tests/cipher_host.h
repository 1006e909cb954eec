// The host's side of the symmetric commands: command builders, and the
// expected results computed here with OpenSSL alone (not with the card's
// code): SM4 with and without padding, digests, and the SM2 Z value from
// the curve constants of GM/T 0003.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <openssl/evp.h>

#include "host_side.h"

namespace tokensim::test {

inline constexpr std::uint32_t kSm1Ecb = 0x101;
inline constexpr std::uint32_t kSm1Cbc = 0x102;
inline constexpr std::uint32_t kSm1Mac = 0x110;
inline constexpr std::uint32_t kSm4Ecb = 0x401;
inline constexpr std::uint32_t kSm4Cbc = 0x402;
inline constexpr std::uint32_t kSm4Mac = 0x410;

inline Bytes patterned(std::size_t n, std::uint8_t seed = 1) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

inline Bytes importSymmKey(const Bytes& key) { return ext4(0x80, 0xA2, 0, 0, key, 2); }

// KeyRef of a key set in plain: 0000 0000 KeyID.
inline Bytes plainKeyRef(const Bytes& keyIdAnswer) { return cat({Bytes(4, 0), keyIdAnswer}); }

// EncryptInit (A4), DecryptInit (AC) or MacInit (BC) with a BlockParam.
inline Bytes blockInit(std::uint8_t ins, const Bytes& keyRef, std::uint32_t algId, const Bytes& iv,
                       std::uint32_t paddingType) {
  return ext3(0x80, ins, 0, 0,
              cat({keyRef, le32(algId), le32(static_cast<std::uint32_t>(iv.size())), iv,
                   le32(paddingType), le32(0)}));
}

inline Bytes keyStep(std::uint8_t ins, const Bytes& keyRef, const Bytes& data, std::uint16_t le = 0) {
  return ext4(0x80, ins, 0, 0, cat({keyRef, data}), le);
}

namespace ins {
inline constexpr std::uint8_t encryptInit = 0xA4, encrypt = 0xA6, encryptUpdate = 0xA8,
                              encryptFinal = 0xAA, decryptInit = 0xAC, decrypt = 0xAE,
                              decryptUpdate = 0xB0, decryptFinal = 0xB2, macInit = 0xBC, mac = 0xBE,
                              macUpdate = 0xC0, macFinal = 0xC2;
}  // namespace ins

// OpenSSL's SM4 in one go; nullopt when OpenSSL refuses (bad padding).
inline std::optional<Bytes> opensslSm4(bool encrypt, bool cbc, bool padding, const Bytes& key,
                                       const Bytes& iv, const Bytes& in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                       &EVP_CIPHER_CTX_free);
  Bytes out(in.size() + 32);
  int n = 0;
  int tail = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                        cbc ? iv.data() : nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

inline Bytes opensslDigest(const EVP_MD* md, const Bytes& in) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr), 1);
  out.resize(n);
  return out;
}

inline Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) with the published
// constants of the SM2 curve.
inline Bytes referenceZ(const Bytes& x, const Bytes& y, const Bytes& id) {
  const std::size_t bits = id.size() * 8;
  return opensslDigest(
      EVP_sm3(),
      cat({{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)}, id,
           fromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"),
           fromHex("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"),
           fromHex("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"),
           fromHex("BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"), x, y}));
}

}  // namespace tokensim::test
