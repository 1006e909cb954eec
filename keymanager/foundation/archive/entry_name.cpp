/*
 * Turns a zip entry's raw name and external attributes into what the unpacker needs: the cleaned
 * path parts, the entry's kind and the mode of an unpacked file. CleanEntryName splits and filters
 * the name, and JoinEntryName puts the parts back together with '/'. KindOfEntry and
 * FilePermissions read the same attribute word, whose high 16 bits hold a Unix mode.
 */
#include "foundation/archive/entry_name.h"

#include <sys/stat.h>

namespace tessmoor {
namespace {

constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosFolder = 0x10;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsDrivePrefix(std::string_view part) {
  if (part.size() < 2 || part[1] != ':') return false;
  const char c = part[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::vector<std::string> CleanEntryName(std::string_view name) {
  name = name.substr(0, name.find('\0'));
  std::vector<std::string> parts;
  bool first = true;
  size_t start = 0;
  // The condition is <= so that the text after the last separator is visited too. For "a/b" the
  // parts are "a" (0..1) and "b" (2..3), and then start 4 ends the loop.
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    std::string_view part = name.substr(start, end - start);
    // "C:" or "C:name" at the front: the drive goes, a name after it stays.
    if (first && IsDrivePrefix(part)) part.remove_prefix(2);
    first = false;
    // ".." is dropped, not resolved, so "a/../../x" gives {"a", "x"} and no part can climb above
    // the target.
    if (!part.empty() && part != "." && part != "..") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string JoinEntryName(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

EntryKind KindOfEntry(std::string_view name, uint32_t externalAttributes) {
  if (!name.empty() && IsSeparator(name.back())) return EntryKind::Folder;
  const mode_t unixMode = static_cast<mode_t>(externalAttributes >> 16);
  if (S_ISLNK(unixMode)) return EntryKind::SymbolicLink;
  if ((externalAttributes & kDosFolder) != 0 || S_ISDIR(unixMode)) return EntryKind::Folder;
  return EntryKind::File;
}

mode_t FilePermissions(uint32_t externalAttributes) {
  // Only a regular-file type in the high half counts as a Unix mode. The 0777 mask drops the
  // set-id and sticky bits, so 0104755 gives 0755 and 0100000 gives 0400.
  const mode_t unixMode = static_cast<mode_t>(externalAttributes >> 16);
  // The owner can always read what was unpacked.
  if (S_ISREG(unixMode)) return (unixMode & 0777) | 0400;
  return (externalAttributes & kDosReadOnly) != 0 ? 0444 : 0644;
}

}  // namespace tessmoor
