// SM4 (GB/T 32907) encryption on the host, for the PIN computations: the
// key schedule, one block, and ECB and CBC over whole blocks. Encryption
// only; the card does every other cipher.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pemberx {

inline constexpr std::size_t kSm4BlockSize = 16;
inline constexpr std::size_t kSm4KeySize = 16;

// The 32 round keys of one key. Wiped when it goes out of scope.
struct Sm4RoundKeys {
  std::array<std::uint32_t, 32> rk{};
  Sm4RoundKeys() = default;
  Sm4RoundKeys(const Sm4RoundKeys&) = delete;
  Sm4RoundKeys& operator=(const Sm4RoundKeys&) = delete;
  ~Sm4RoundKeys();
};

}  // namespace pemberx

// The round keys of a 16-byte key (system parameters FK, constants CK).
void Kiv_Sm4KeySchedule(std::span<const std::uint8_t, 16> key, pemberx::Sm4RoundKeys& roundKeys);
// One 16-byte block, 32 rounds; `in` and `out` may be the same bytes.
void Kiv_Sm4EncryptBlock(std::span<const std::uint8_t, 16> in,
                         const pemberx::Sm4RoundKeys& roundKeys,
                         std::span<std::uint8_t, 16> out);
// ECB: 1 and outLen 0 when the key is not 16 bytes, the input not a whole
// number of blocks or `out` shorter than the input; else 0, outLen = input.
std::uint32_t Kiv_Sm4EncryptEcb(std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                std::uint32_t& outLen);
// CBC with the caller's 16-byte IV (left unchanged): 1 and outLen 0 when the
// key or IV is not 16 bytes, the input not a whole number of blocks or `out`
// shorter than the input; else 0, outLen = input.
std::uint32_t Kiv_Sm4EncryptCbc(std::span<const std::uint8_t> key,
                                std::span<const std::uint8_t> iv,
                                std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                                std::uint32_t& outLen);
