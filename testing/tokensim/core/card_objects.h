// Finding applications, files and containers, naming them in lists, and
// giving out identifiers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "card_state.h"

namespace tokensim {

// The host receives name lists into 1024-byte buffers: a list never grows
// beyond that.
inline constexpr std::size_t kNameListMax = 1024;

// The item of that name or identifier, const when the list is; nullptr when
// there is none.
template <typename Items>
auto findByName(Items& items, std::string_view name) -> decltype(&*items.begin()) {
  const auto it =
      std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.name == name; });
  return it == items.end() ? nullptr : &*it;
}

template <typename Items>
auto findById(Items& items, std::uint16_t id) -> decltype(&*items.begin()) {
  const auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == id; });
  return it == items.end() ? nullptr : &*it;
}

template <typename T>
bool eraseByName(std::vector<T>& items, std::string_view name) {
  return std::erase_if(items, [&](const T& i) { return i.name == name; }) != 0;
}

// The smallest identifier from 1 that no item has; 0 when all are taken.
template <typename T>
std::uint16_t freeId(const std::vector<T>& items) {
  for (std::uint32_t id = 1; id <= 0xFFFF; ++id) {
    if (std::none_of(items.begin(), items.end(), [&](const T& i) { return i.id == id; })) {
      return static_cast<std::uint16_t>(id);
    }
  }
  return 0;
}

// "name1\0name2\0\0"; an empty list is "\0\0".
template <typename T>
std::vector<std::uint8_t> nameListOf(const std::vector<T>& items) {
  std::vector<std::uint8_t> out;
  for (const auto& i : items) {
    out.insert(out.end(), i.name.begin(), i.name.end());
    out.push_back(0);
  }
  out.push_back(0);
  if (items.empty()) out.push_back(0);
  return out;
}

// Whether the list still fits the host's buffer with one more name in it.
template <typename T>
bool nameListHasRoomFor(const std::vector<T>& items, std::string_view name) {
  std::size_t size = 1;
  for (const auto& i : items) size += i.name.size() + 1;
  return size + name.size() + 1 <= kNameListMax;
}

// A name as the commands carry it: the bytes up to the first NUL.
inline std::string nameUpToNul(std::span<const std::uint8_t> field) {
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return std::string(field.begin(), end);
}

// A name that may be stored: 1 to `max` bytes, no NUL.
inline bool validName(std::string_view name, std::size_t max) {
  return !name.empty() && name.size() <= max && name.find('\0') == std::string_view::npos;
}

}  // namespace tokensim
