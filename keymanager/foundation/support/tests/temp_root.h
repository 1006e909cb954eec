// Fixture: a fresh VELK_ROOT per test, removed afterwards.
#ifndef TESSMOOR_SUPPORT_TESTS_TEMP_ROOT_H
#define TESSMOOR_SUPPORT_TESTS_TEMP_ROOT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Each test gets a new canonical temp folder, exported as VELK_ROOT, so code that reads that
// variable starts from an empty tree. TearDown deletes the folder and ignores any errors.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessmoor-XXXXXX").string();
    // mkdtemp rewrites the X's in place, so pattern then holds the new folder's path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = std::filesystem::canonical(pattern).string();
    setenv("VELK_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string root_;
};

#endif
