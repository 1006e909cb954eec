// velk_user_data_folder: the user's own "velk/<name>" folder, made only when
// asked, refused when it or "velk" is open to others, and its length
// answered when the caller's buffer is too small.
#include "temp_root.h"

#include "velk/platform.h"

#include <sys/stat.h>

#include <optional>
#include <string>

namespace {

class UserDataFolder : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    if (const char* xdg = std::getenv("XDG_DATA_HOME")) saved_ = xdg;
    data_ = root_ + "/data";
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    TempRootTest::TearDown();
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // The folder, or "" with the last error kept in error_.
  std::string folder(const char* name, bool create) {
    char out[1024];
    const size_t n = velk_user_data_folder(name, create ? 1 : 0, out, sizeof out);
    error_ = n == 0 ? velk_get_last_error() : 0;
    return n == 0 ? std::string() : std::string(out, n);
  }

  std::string data_;
  std::optional<std::string> saved_;
  uint32_t error_ = 0;
};

TEST_F(UserDataFolder, MadeOnlyWhenAskedAndTheUsersAlone) {
  EXPECT_EQ(folder("halvex", false), "");
  EXPECT_EQ(error_, static_cast<uint32_t>(VELK_ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(modeOf(data_ + "/velk"), 0u);

  const std::string made = folder("halvex", true);
  EXPECT_EQ(made, data_ + "/velk/halvex");
  EXPECT_EQ(modeOf(data_ + "/velk"), 0700u);
  EXPECT_EQ(modeOf(made), 0700u);
  EXPECT_EQ(folder("halvex", false), made);

  // Too small a buffer: the length it needs, nothing written.
  char small[8] = "xxxxxxx";
  EXPECT_EQ(velk_user_data_folder("halvex", 0, small, sizeof small), made.size());
  EXPECT_EQ(std::string(small), "xxxxxxx");
  EXPECT_EQ(velk_user_data_folder("halvex", 0, nullptr, 0), made.size());
}

TEST_F(UserDataFolder, RefusesBadNamesAndFoldersOpenToOthers) {
  for (const char* name : {"", ".", "..", "a/b", "/halvex"}) {
    EXPECT_EQ(folder(name, true), "") << name;
    EXPECT_EQ(error_, static_cast<uint32_t>(VELK_ERROR_INVALID_PARAMETER)) << name;
  }
  EXPECT_EQ(velk_user_data_folder(nullptr, 1, nullptr, 0), 0u);

  ASSERT_NE(folder("halvex", true), "");
  struct Case {
    const char* what;
    std::string path;
    mode_t mode;
  };
  const Case cases[] = {
      {"velk writable by others", data_ + "/velk", 0777},
      {"velk writable by the group", data_ + "/velk", 0770},
      {"the named folder readable by others", data_ + "/velk/halvex", 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    EXPECT_EQ(folder("halvex", true), "");
    EXPECT_EQ(error_, static_cast<uint32_t>(VELK_ERROR_ACCESS_DENIED));
    ASSERT_EQ(chmod(c.path.c_str(), 0700), 0);
  }
  // A link in place of the named folder is not taken either.
  const std::string elsewhere = data_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(rmdir((data_ + "/velk/halvex").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (data_ + "/velk/halvex").c_str()), 0);
  EXPECT_EQ(folder("halvex", true), "");
  EXPECT_EQ(error_, static_cast<uint32_t>(VELK_ERROR_ACCESS_DENIED));
}

}  // namespace
