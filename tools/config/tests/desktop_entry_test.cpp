// The autostart entry: the Exec quoting and the file as written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quillset_fixture.h"
#include "settings/desktop_entry.h"

namespace {

TEST(DesktopEntryExec, QuotesAndEscapes) {
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/velk/tessmoor", R"("/opt/velk/tessmoor")"},
      {"/opt/my velk/tessmoor", R"("/opt/my velk/tessmoor")"},
      // '$', '`' and '"' take one backslash; a backslash two, which the
      // string escapes double again.
      {"/opt/a$b`c\"d/tessmoor", R"("/opt/a\\$b\\`c\\"d/tessmoor")"},
      {"/opt/back\\slash/tessmoor", R"("/opt/back\\\\slash/tessmoor")"},
      {"/opt/100%/tessmoor", R"("/opt/100%%/tessmoor")"},
      {"/opt/tab\there/tessmoor", R"("/opt/tab\there/tessmoor")"},
  };
  // Each expected string is the raw Exec value. Quoting escapes come first, then the string
  // escapes double every backslash, so '$' ends up behind two backslashes and a backslash becomes
  // four.
  for (const auto& c : cases) {
    EXPECT_EQ(quillset::execValue(c.path), c.exec) << c.path;
  }
}

TEST(DesktopEntryFolder, FirstConfigDirOrEtcXdg) {
  const struct {
    const char* dirs;  // nullptr: unset
    const char* folder;
  } cases[] = {
      {"/a/xdg:/etc/xdg", "/a/xdg/autostart"},
      {"/only", "/only/autostart"},
      {"", "/etc/xdg/autostart"},
      {":/second", "/etc/xdg/autostart"},
      {nullptr, "/etc/xdg/autostart"},
  };
  for (const auto& c : cases) {
    // Covers both unset and empty values; a leading ':' shows that only the first entry is looked
    // at.
    c.dirs != nullptr ? setenv("XDG_CONFIG_DIRS", c.dirs, 1) : unsetenv("XDG_CONFIG_DIRS");
    EXPECT_EQ(quillset::autostartFolder(), c.folder) << (c.dirs ? c.dirs : "(unset)");
  }
  // Unset again so later tests see no value left over from these cases.
  unsetenv("XDG_CONFIG_DIRS");
}

class DesktopEntryFile : public quillsettest::QuillsetTest {};

TEST_F(DesktopEntryFile, WrittenWholeWithMode0644AndValid) {
  // A restrictive umask shows that the 0644 comes from writeEntry, not from the process default.
  const mode_t old = umask(077);
  const std::filesystem::path file = entryPath();
  // The second path carries a blank, '$', backquotes, quotes and '%', each of which needs
  // escaping.
  for (const char* program : {"/opt/velk/tessmoor", "/opt/my velk/$HOME `x` \"q\" 50%/tessmoor"}) {
    SCOPED_TRACE(program);
    ASSERT_EQ(quillset::writeEntry(file, quillset::entryText(program)), 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(entryText(), quillset::entryText(program));
    // Nothing of the temporary file is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
    // The validator runs only when it is installed; otherwise this check is skipped.
    if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
      EXPECT_EQ(std::system(("desktop-file-validate '" + file.string() + "'").c_str()), 0);
    }
  }
  umask(old);
}

TEST_F(DesktopEntryFile, UnwritableFolderGivesTheError) {
  // A plain file where the autostart folder belongs makes the folder creation fail, so writeEntry
  // must return that error.
  std::filesystem::create_directories(xdg_);
  std::ofstream(xdg_ + "/autostart") << "a file where the folder belongs";
  EXPECT_NE(quillset::writeEntry(entryPath(), "x"), 0);
}

}  // namespace
