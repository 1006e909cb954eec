/*
 * Tests the folder helpers in a scratch folder below a temporary system root, with XDG_DATA_HOME
 * pointed into the scratch so that trash lands in dir_/data. They cover making folders from rooted
 * and drive paths, in-place slash and byte reversal, permanent deletion and refused arguments.
 * They also cover moving to the trash, including a second item of the same name and an item on
 * another file system.
 */
#include "foundation/archive/folder_functions.h"
#include "foundation/archive/tests/archive_fixture.h"
#include "foundation/support/tests/temp_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tessmoor {
namespace {

using testkit::ScratchDir;
using testkit::Sh;
using testkit::Text;
using testkit::Tree;
using testkit::Wide;

class FolderFunctionsTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_FALSE(dir_.path().empty());
    // Set before any test body so that the home trash is dir_/data/Trash. TearDown unsets it so
    // later tests do not inherit the scratch path.
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    TempRootTest::TearDown();
  }

  ScratchDir dir_;
};

TEST_F(FolderFunctionsTest, MakeSureDirectoryExists) {
  ASSERT_TRUE(testkit::WriteText(dir_ / "file", "x"));
  struct Case {
    std::u16string path;
    bool result;
    std::string made;  // a folder that must exist afterwards
  };
  // A drive path maps below root_ as "/c/...", with the drive letter lowered, as the third case
  // expects.
  const std::vector<Case> cases = {
      {Wide(dir_.path()), true, dir_.path()},
      {Wide(dir_ / "a/b/c"), true, dir_ / "a/b/c"},
      {u"C:\\x\\y\\", true, root_ + "/c/x/y"},
      // Another account's profile is not the caller's to make folders in.
      {u"C:\\Users\\u\\AppData", false, ""},
      {u"relative\\folder", false, ""},
      {u"", false, ""},
      // The deepest level cannot be made below a file.
      {Wide(dir_ / "file/sub"), false, ""},
      // A file is not a folder.
      {Wide(dir_ / "file"), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(MakeSureDirectoryExists(c.path), c.result);
    if (!c.made.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(c.made));
    }
  }
  // A path that is not rooted must be refused, not made relative to the working folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "relative"));
}

TEST(SlashToBackslash, EverySlashInPlace) {
  std::u16string text = u"C:/a/b\\c/";
  SlashToBackslash(text.data());
  EXPECT_EQ(text, u"C:\\a\\b\\c\\");
  SlashToBackslash(nullptr);
}

TEST(ReverseBytes, OddEvenAndTiny) {
  struct Case {
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  };
  const Case cases[] = {
      {{1, 2, 3}, {3, 2, 1}},
      {{1, 2, 3, 4}, {4, 3, 2, 1}},
      {{7}, {7}},
      {{}, {}},
  };
  // Taken by value, so each case's copy is reversed in place through the span the vector converts
  // to.
  for (Case c : cases) {
    ReverseBytes(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST_F(FolderFunctionsTest, DeleteDirectoryForGood) {
  ASSERT_TRUE(Sh(dir_.path(),
                 "mkdir -p keep tree/a/b tree/empty && printf 1 >tree/a/b/f && printf k >keep/k && "
                 "ln -s ../keep tree/a/link"));
  EXPECT_EQ(DeleteDirectory(Wide(dir_ / "tree"), true), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tree"));
  // The link went, not what it pointed to.
  EXPECT_EQ(Text(dir_ / "keep/k"), "k");
  // Deleting for good leaves the trash folder untouched.
  EXPECT_TRUE(Tree(dir_ / "data").empty());
}

TEST_F(FolderFunctionsTest, DeleteDirectoryRefusals) {
  EXPECT_EQ(DeleteDirectory(u"", true), 0x81000004u);
  EXPECT_EQ(DeleteDirectory(Wide(dir_ / "missing"), true), 2u);
  EXPECT_EQ(DeleteDirectory(Wide(dir_ / "missing"), false), 2u);
  EXPECT_EQ(DeleteDirectory(u"relative", true), 3u);
}

TEST_F(FolderFunctionsTest, DeleteDirectoryToTheTrash) {
  ASSERT_TRUE(Sh(dir_.path(), "mkdir -p 'my tree/sub' && printf 1 >'my tree/sub/f'"));
  EXPECT_EQ(DeleteDirectory(Wide(dir_ / "my tree"), false), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "my tree"));
  EXPECT_EQ(Text(dir_ / "data/Trash/files/my tree/sub/f"), "1");
  const std::string info = Text(dir_ / "data/Trash/info/my tree.trashinfo");
  // rfind(..., 0) == 0 tests for a prefix. The space in the path must be written as %20.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + dir_.path() + "/my%20tree\nDeletionDate=", 0), 0u) << info;
  // The date is checked by length only: it must have the fixed width of YYYY-MM-DDThh:mm:ss plus a
  // newline.
  EXPECT_EQ(info.size(), std::string("[Trash Info]\nPath=" + dir_.path() + "/my%20tree\nDeletionDate=").size() +
                             std::string("2026-01-01T00:00:00\n").size());

  // A second item of the same name gets a name of its own.
  ASSERT_TRUE(Sh(dir_.path(), "mkdir 'my tree' && printf 2 >'my tree/f'"));
  EXPECT_EQ(DeleteDirectory(Wide(dir_ / "my tree"), false), 0u);
  // The second item gets the ".2" suffix in both files and info, while the first stays where it
  // was.
  EXPECT_EQ(Text(dir_ / "data/Trash/files/my tree.2/f"), "2");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data/Trash/info/my tree.2.trashinfo"));
  EXPECT_EQ(Text(dir_ / "data/Trash/files/my tree/sub/f"), "1");
}

// An item on another file system goes to the trash folder at the top of
// that file system. Runs in a child with its own mount namespace, where a
// tmpfs stands for the other file system; exit codes name the failed step.
TEST_F(FolderFunctionsTest, DeleteDirectoryToTheTrashOfAnotherFileSystem) {
  const std::string mount = dir_ / "mnt";
  ASSERT_TRUE(Sh(dir_.path(), "mkdir -p mnt data"));
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  // The child holds the namespaces alone, so the mounts never reach the test process. _exit skips
  // the copied process's atexit handlers and stream flushing.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto writeFile = [](const char* path, const std::string& text) {
      const int fd = open(path, O_WRONLY);
      const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return ok;
    };
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
    // An unprivileged process must deny setgroups before writing gid_map. Mapping the uid to
    // itself keeps getuid(), and so the .Trash-uid name, the same inside.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      _exit(77);
    }
    // Making every mount private first keeps the tmpfs from propagating back to the parent's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount.c_str(), "tmpfs", 0, nullptr) != 0) {
      _exit(77);
    }
    if (!Sh(mount, "mkdir -p dir/sub && printf t >dir/sub/f")) _exit(2);
    if (DeleteDirectory(Wide(mount + "/dir"), false) != 0) _exit(3);
    const std::string trash = mount + "/.Trash-" + std::to_string(uid);
    if (Text(trash + "/files/dir/sub/f") != "t") _exit(4);
    // On another file system, Path is relative to that file system's top, here just "dir".
    if (Text(trash + "/info/dir.trashinfo").rfind("[Trash Info]\nPath=dir\n", 0) != 0) _exit(5);
    if (std::filesystem::exists(mount + "/dir")) _exit(6);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 77 marks a failure to set up the namespaces, not a failure of the code under test.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and mount namespaces here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step";
  // Nothing was left in the home trash.
  EXPECT_TRUE(Tree(dir_ / "data/Trash/info").empty());
}

}  // namespace
}  // namespace tessmoor
