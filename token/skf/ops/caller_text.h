// Texts that callers hand in (names, PINs), measured without reading past
// the longest one allowed, so a missing NUL cannot run the library off the
// caller's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pemberx {

// The longest names the card's records and command buffers hold.
inline constexpr std::size_t kMaxAppNameLen = 32;
inline constexpr std::size_t kMaxFileNameLen = 32;
inline constexpr std::size_t kMaxContainerNameLen = 63;
// The PIN fields of the application record.
inline constexpr std::size_t kMaxInitialPinLen = 16;

// SAR_OK with `out` set to the text when it has minLen to maxLen bytes;
// SAR_INVALIDPARAMERR for NULL, SAR_INDATALENERR for any other length.
// Refusals are logged as ERROR "<what> length" with the measured length
// (at most maxLen + 1), never with the text.
std::uint32_t CheckCallerText(const char* text, std::size_t minLen, std::size_t maxLen,
                              std::string_view what, std::string_view& out);

}  // namespace pemberx
