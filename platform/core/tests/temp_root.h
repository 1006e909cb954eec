// Fixture: a fresh VELK_ROOT per test, removed afterwards with the lock
// files of the named mutexes, change stamps and login holds in it.
#ifndef VELK_PLATFORM_CORE_TESTS_TEMP_ROOT_H
#define VELK_PLATFORM_CORE_TESTS_TEMP_ROOT_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = useNewRoot(); }

  void TearDown() override {
    std::error_code ec;
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir, ec);
  }

  // Makes a fresh folder and sets VELK_ROOT to it.
  std::string useNewRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-core-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    std::string dir = std::filesystem::canonical(pattern).string();
    dirs_.push_back(dir);
    setenv("VELK_ROOT", dir.c_str(), 1);
    return dir;
  }

  std::string root_;

 private:
  std::vector<std::string> dirs_;
};

#endif
