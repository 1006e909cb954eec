// The device information record (GM/T 0016 DEVINFO, 1-byte packed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tokensim {

// A forward declaration is enough because deviceInfoRecord only takes the state by reference.
struct PersistentState;

// 2 version bytes, 64 + 64 + 32 + 32 text bytes (194), 4 hardware and firmware version bytes
// (198), eight 32-bit words (230) and 64 reserved bytes give 294.
inline constexpr std::size_t kDevInfoSize = 294;

// Field offsets of the packed record.
namespace devinfo {
// Each offset is the one before it plus that field's width, for example label 130 = issuer 66 +
// 64.
inline constexpr std::size_t version = 0;
inline constexpr std::size_t manufacturer = 2;
inline constexpr std::size_t issuer = 66;
inline constexpr std::size_t label = 130;
inline constexpr std::size_t serialNumber = 162;
inline constexpr std::size_t hwVersion = 194;
inline constexpr std::size_t firmwareVersion = 196;
inline constexpr std::size_t algSymCap = 198;
inline constexpr std::size_t algAsymCap = 202;
inline constexpr std::size_t algHashCap = 206;
inline constexpr std::size_t devAuthAlgId = 210;
inline constexpr std::size_t totalSpace = 214;
inline constexpr std::size_t freeSpace = 218;
inline constexpr std::size_t maxEccBufferSize = 222;
inline constexpr std::size_t maxBufferSize = 226;
inline constexpr std::size_t reserved = 230;
}  // namespace devinfo

// Both texts are written into the 64-byte manufacturer and issuer fields by paddedText.
inline constexpr char kManufacturer[] = "Velk tokensim";
inline constexpr char kIssuer[] = "Velk tokensim emulated token";
inline constexpr std::uint32_t kMaxEccBufferSize = 2048;
inline constexpr std::uint32_t kMaxBufferSize = 4096;

// The result is the bare record with no length prefix; the GET DEVICE INFO answer puts the
// big-endian length in front of it.
std::vector<std::uint8_t> deviceInfoRecord(const PersistentState& card);

}  // namespace tokensim
