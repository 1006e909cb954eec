// How much of the card's space its contents take. DEVINFO's FreeSpace is
// the total less this, and a command that would need more answers 6A84.
#pragma once

#include <cstdint>

#include "card_state.h"

namespace tokensim {

inline constexpr std::uint32_t kStorageTotal = 128 * 1024;
inline constexpr std::uint32_t kFileSizeMax = 0xFFFF;  // offsets are 16 bits wide

// Bookkeeping each object costs besides its data.
inline constexpr std::uint32_t kApplicationCost = 128;
inline constexpr std::uint32_t kFileCost = 48;
inline constexpr std::uint32_t kContainerCost = 64;

std::uint32_t fileSpace(const FileState& file);
std::uint32_t containerSpace(const ContainerState& container);
std::uint32_t applicationSpace(const Application& app);
std::uint32_t usedSpace(const PersistentState& card);
std::uint32_t freeSpace(const PersistentState& card);

}  // namespace tokensim
