/*
 * Table tests of the entry-name helpers: each case pairs a raw name or attribute word with the
 * result it must give.
 */
#include "foundation/archive/entry_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessmoor {
namespace {

TEST(CleanEntryName, KeepsOnlyPartsBelowTheTarget) {
  struct Case {
    std::string name;
    std::string cleaned;
  };
  // ".." is dropped rather than resolved ("a/../../x" gives "a/x"), and a drive counts only as the
  // first part ("a/C:/x" stays). "..." is an ordinary name, and the 11-character string carries a
  // NUL after "ok", so the rest is cut.
  const Case cases[] = {
      {"a/b/c.txt", "a/b/c.txt"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"../x", "x"},
      {"..\\..\\x", "x"},
      {"/etc/x", "etc/x"},
      {"\\\\server\\share\\x", "server/share/x"},
      {"a/../../x", "a/x"},
      {"./a/./b/", "a/b"},
      {"a//b", "a/b"},
      {"C:\\evil\\x", "evil/x"},
      {"c:x", "x"},
      {"a/C:/x", "a/C:/x"},
      {"..", ""},
      {"../", ""},
      {"/", ""},
      {"C:", ""},
      {"", ""},
      {"...", "..."},
      {std::string("ok\0/../../x", 11), "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinEntryName(CleanEntryName(c.name)), c.cleaned) << "name: " << c.name;
  }
}

TEST(KindOfEntry, FoldersByNameDosBitOrUnixMode) {
  struct Case {
    std::string name;
    uint32_t attributes;
    EntryKind kind;
  };
  // 0x30 and 0x90 carry the folder bit among other bits. "link/" is a folder because a trailing
  // separator is checked before the link mode.
  const Case cases[] = {
      {"dir/", 0, EntryKind::Folder},
      {"dir\\", 0, EntryKind::Folder},
      {"dir", 0x10, EntryKind::Folder},
      {"dir", 0x30, EntryKind::Folder},
      {"dir", 0x90, EntryKind::Folder},
      {"dir", (040755u << 16) | 0x10, EntryKind::Folder},
      {"dir", 040755u << 16, EntryKind::Folder},
      {"file", 0x20, EntryKind::File},
      {"file", 0, EntryKind::File},
      {"file", 0100644u << 16, EntryKind::File},
      {"link", 0120777u << 16, EntryKind::SymbolicLink},
      {"link/", 0120777u << 16, EntryKind::Folder},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KindOfEntry(c.name, c.attributes), c.kind) << c.name << " 0x" << std::hex << c.attributes;
  }
}

// 0104755 sets set-user-id, which the 0777 mask drops. 0100000 has no permission bits, so only the
// owner's read bit 0400 is added.
TEST(FilePermissions, UnixModeOrDosReadOnly) {
  EXPECT_EQ(FilePermissions(0100755u << 16), 0755u);
  EXPECT_EQ(FilePermissions(0104755u << 16), 0755u);  // no set-user-id
  EXPECT_EQ(FilePermissions(0100000u << 16), 0400u);  // the owner can read
  EXPECT_EQ(FilePermissions(0x20), 0644u);
  EXPECT_EQ(FilePermissions(0x21), 0444u);
}

}  // namespace
}  // namespace tessmoor
