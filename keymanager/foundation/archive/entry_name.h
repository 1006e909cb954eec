// How the unpacker reads an archive entry's name and attributes.
#ifndef TESSMOOR_FOUNDATION_ARCHIVE_ENTRY_NAME_H
#define TESSMOOR_FOUNDATION_ARCHIVE_ENTRY_NAME_H

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor {

// The parts of an entry's path below the target folder: '\' and '/' both
// separate, the parts "", "." and ".." and a drive prefix ("C:") are
// dropped, and a name is cut at a NUL. Empty when nothing is left.
std::vector<std::string> CleanEntryName(std::string_view name);

// The cleaned parts joined with '/'.
std::string JoinEntryName(const std::vector<std::string>& parts);

enum class EntryKind { File, Folder, SymbolicLink };

// A folder: a name ending in '/' or '\', the DOS folder bit (0x10), or a
// Unix directory mode in the high half of the external attributes (as Unix
// archivers write it: (mode << 16) | 0x10). A symbolic link: a Unix link
// mode there.
EntryKind KindOfEntry(std::string_view name, uint32_t externalAttributes);

// The permissions an unpacked file gets: those of a Unix mode when the
// entry carries one (always readable by the owner), else 0644, or 0444 for the DOS read-only bit.
mode_t FilePermissions(uint32_t externalAttributes);

}  // namespace tessmoor

#endif
