// GM/T 0006 algorithm identifiers the card announces and uses.
#pragma once

#include <cstdint>

namespace tokensim {

inline constexpr std::uint32_t SGD_SM1_ECB = 0x00000101;
inline constexpr std::uint32_t SGD_SM1_CBC = 0x00000102;
inline constexpr std::uint32_t SGD_SM1_MAC = 0x00000110;
inline constexpr std::uint32_t SGD_SM4_ECB = 0x00000401;
inline constexpr std::uint32_t SGD_SM4_CBC = 0x00000402;
inline constexpr std::uint32_t SGD_SM4_MAC = 0x00000410;
// Triple DES, 8-byte blocks: two keys (16 bytes) and three keys (24 bytes).
inline constexpr std::uint32_t SGD_3DES2_ECB = 0x00002001;
inline constexpr std::uint32_t SGD_3DES2_CBC = 0x00002002;
inline constexpr std::uint32_t SGD_3DES3_ECB = 0x00004001;
inline constexpr std::uint32_t SGD_3DES3_CBC = 0x00004002;
inline constexpr std::uint32_t SGD_RSA = 0x00010000;
inline constexpr std::uint32_t SGD_SM2_1 = 0x00020100;  // signature
inline constexpr std::uint32_t SGD_SM2_2 = 0x00020200;  // key exchange
inline constexpr std::uint32_t SGD_SM2_3 = 0x00020400;  // encryption
inline constexpr std::uint32_t SGD_SM3 = 0x00000001;
inline constexpr std::uint32_t SGD_SHA1 = 0x00000002;
inline constexpr std::uint32_t SGD_SHA256 = 0x00000004;

}  // namespace tokensim
