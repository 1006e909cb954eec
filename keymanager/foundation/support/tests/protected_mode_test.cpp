/*
 * Checks two groups of helpers. The first is the browser protected-mode queries, which answer as a
 * process outside protected mode would. The second is the folder helpers: they map Windows-style
 * paths into the VELK_ROOT tree, read the user's roaming folder and create folders with a given
 * mode. The folder tests use TempRootTest, so each mapped path lands under a fresh, empty root.
 */
#include "foundation/support/folders.h"
#include "foundation/support/protected_mode.h"
#include "temp_root.h"
#include "velk/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tessmoor {
namespace {

TEST(ProtectedMode, AnswersAsWithoutTheBrowser) {
  EXPECT_EQ(IEIsProtectedModeProcess(), 0);

  // The buffer is prefilled so the check below can show that a refused call leaves it untouched.
  char16_t path[kMaxPathChars] = {u'x'};
  // The last error is cleared first, so the code checked next can only come from this call.
  velk_set_last_error(0);
  EXPECT_FALSE(IEGetWriteableFolderPath(path));
  EXPECT_EQ(velk_get_last_error(), E_UNEXPECTED_CODE);
  EXPECT_EQ(path[0], u'x');

  // A null buffer is refused with a different error than a valid buffer.
  EXPECT_FALSE(IEGetWriteableFolderPath(nullptr));
  EXPECT_EQ(velk_get_last_error(), E_INVALIDARG_CODE);
}

class FoldersTest : public TempRootTest {};

TEST_F(FoldersTest, WindowsFoldersMapIntoTheRoot) {
  struct Case {
    std::u16string folder;
    std::string local;  // below the root; empty: refused
  };
  // The drive letter becomes a lowercase top folder under the root, either separator is accepted
  // and a trailing one is dropped. Escaping with "..", relative paths and empty text are refused.
  const Case cases[] = {
      {u"C:\\Logs\\key", "/c/Logs/key"},
      {u"C:/Logs/key", "/c/Logs/key"},
      {u"d:\\x\\", "/d/x"},
      {u"C:\\..\\etc", ""},
      {u"Logs\\key", ""},
      {u"", ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> local = LocalFolderPath(c.folder);
    if (c.local.empty()) {
      // gtest builds the streamed message only when the check fails, that is when local holds a
      // value, so the dereference prints the path that should have been refused.
      EXPECT_FALSE(local) << *local;
    } else {
      ASSERT_TRUE(local);
      EXPECT_EQ(*local, root_ + c.local);
    }
  }
  // An absolute POSIX path is returned as given, not placed under the root.
  EXPECT_EQ(LocalFolderPath(u"/var/log/velk"), "/var/log/velk");
}

TEST_F(FoldersTest, AppDataIsTheUsersRoamingFolder) {
  const std::u16string appData = GetUserAppDataFolder();
  // rfind with position 0 succeeds only at the start, so this is a starts-with test.
  EXPECT_EQ(appData.rfind(u"C:\\Users\\", 0), 0u);
  EXPECT_TRUE(appData.ends_with(u"\\AppData\\Roaming"));
  const std::optional<std::string> local = LocalFolderPath(appData);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->rfind(root_ + "/c/Users/", 0), 0u);
}

TEST_F(FoldersTest, MakeSureFolderExistsCreatesParentsAndMode) {
  const std::string folder = root_ + "/a/b/c";
  ASSERT_TRUE(MakeSureFolderExists(folder, 0700));
  struct stat st{};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // Masking with 0777 compares only the permission bits, not the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MakeSureFolderExists(folder, 0700));  // exists already

  const std::string file = root_ + "/file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // A regular file in the way fails the call both as the target itself and as a parent of the
  // target.
  EXPECT_FALSE(MakeSureFolderExists(file, 0700));
  EXPECT_FALSE(MakeSureFolderExists(file + "/below", 0700));
}

}  // namespace
}  // namespace tessmoor
