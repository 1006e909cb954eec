// The harness finds and removes exactly the shared-memory objects that the
// platform made for one system root, however the root was spelled, and no
// other root's.
#include "root_shared_objects.h"

#include "velk/platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class RootSharedObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velk-harness-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    fs::create_directory(scratch_ / "mine");
    fs::create_directory(scratch_ / "other");
    fs::create_directory_symlink(scratch_ / "mine", scratch_ / "link");
  }
  void TearDown() override {
    for (const char* name : {"mine", "other"}) velktest::removeRootSharedObjects(root(name));
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  std::string root(const char* name) const { return (scratch_ / name).string(); }

  // A mutex, a counter and a login lock made by the platform under `root`.
  static void makeObjects(const std::string& root) {
    setenv("VELK_ROOT", root.c_str(), 1);
    velk_mutex* mutex = velk_mutex_create("Global\\HARNESSMUTEX");
    ASSERT_NE(mutex, nullptr);
    velk_mutex_close(mutex);
    velk_shared_counter_add("HARNESSCHANGES");
    velk_login_guard* guard = velk_login_lock("TSIM-HARNESS", 0);
    ASSERT_NE(guard, nullptr);
    velk_login_unlock(guard);
  }

  fs::path scratch_;
};

TEST_F(RootSharedObjects, RemovesTheRootsObjectsAndNoOthers) {
  // Made through a link with a trailing slash: named as the folder itself.
  ASSERT_NO_FATAL_FAILURE(makeObjects(root("link") + "/"));
  ASSERT_NO_FATAL_FAILURE(makeObjects(root("other")));
  const auto mine = velktest::rootSharedObjects(root("mine"));
  EXPECT_EQ(mine.size(), 3u);
  for (const std::string& name : mine) EXPECT_TRUE(fs::exists("/dev/shm/" + name)) << name;
  EXPECT_EQ(velktest::rootSharedObjects(root("link")), mine);

  EXPECT_EQ(velktest::removeRootSharedObjects(root("mine")), 3u);
  EXPECT_TRUE(velktest::rootSharedObjects(root("mine")).empty());
  for (const std::string& name : mine) EXPECT_FALSE(fs::exists("/dev/shm/" + name)) << name;
  EXPECT_EQ(velktest::rootSharedObjects(root("other")).size(), 3u);
}

}  // namespace
