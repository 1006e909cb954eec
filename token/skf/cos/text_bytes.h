// Command data that is a text sent without its NUL.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pemberx {

inline std::span<const std::uint8_t> TextBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::uint8_t LowByte(std::uint32_t v) { return static_cast<std::uint8_t>(v); }

}  // namespace pemberx
