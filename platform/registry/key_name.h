// Key and value names: case-insensitive, case-preserving, '\' separated.
#ifndef VELK_PLATFORM_REGISTRY_KEY_NAME_H
#define VELK_PLATFORM_REGISTRY_KEY_NAME_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::reg {

// Longest key name component, as on Windows.
inline constexpr size_t kMaxKeyNameLength = 255;
// Longest value name, as on Windows.
inline constexpr size_t kMaxValueNameLength = 16383;

// The lookup form of a name. Only ASCII letters fold: the suite's names are
// ASCII, and bytes of other UTF-8 characters must stay intact.
std::string foldName(std::string_view name);

struct NameComponent {
  std::string name;
  std::string folded;
};

struct KeyPath {
  std::vector<NameComponent> components;
  bool empty() const { return components.empty(); }
  // The components joined with '\', as given.
  std::string text() const;
};

// Splits "A\B\C" into components; empty components (doubled, leading or
// trailing separators) are skipped. Fails (false) on a component longer than
// kMaxKeyNameLength. A null path is the empty path.
bool parseKeyPath(const char* path, KeyPath& out);

// Appends the components of tail to head.
KeyPath joinPaths(const KeyPath& head, const KeyPath& tail);

}  // namespace velk::reg

#endif
