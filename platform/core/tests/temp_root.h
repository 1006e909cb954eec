// Fixture: a fresh VELK_ROOT per test, removed afterwards together with the
// shared-memory objects of the named mutexes, counters and login holds the test made
// under it.
#ifndef VELK_PLATFORM_CORE_TESTS_TEMP_ROOT_H
#define VELK_PLATFORM_CORE_TESTS_TEMP_ROOT_H

#include "shm_name.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = useNewRoot(); }

  void TearDown() override {
    for (const auto& [root, name] : mutexes_) {
      shm_unlink(velk::mutexShmName(root, name).c_str());
    }
    for (const auto& [root, name] : counters_) {
      shm_unlink(velk::counterShmName(root, name).c_str());
    }
    for (const auto& [root, tokenId] : logins_) {
      shm_unlink(velk::loginShmName(root, tokenId).c_str());
      shm_unlink(velk::mutexShmName(root, velk::loginLockName(tokenId)).c_str());
    }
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

  // Records a mutex name made under the current root for removal.
  const char* track(const char* name) {
    mutexes_.emplace_back(std::filesystem::canonical(std::getenv("VELK_ROOT")).string(), name);
    return name;
  }

  // Records a counter name used under the current root for removal.
  const char* trackCounter(const char* name) {
    counters_.emplace_back(std::filesystem::canonical(std::getenv("VELK_ROOT")).string(), name);
    return name;
  }

  // Records a token whose login holds and lock the test used under the
  // current root for removal.
  const char* trackLogin(const char* tokenId) {
    logins_.emplace_back(std::filesystem::canonical(std::getenv("VELK_ROOT")).string(), tokenId);
    return tokenId;
  }

  std::string root_;

 private:
  std::vector<std::string> dirs_;
  std::vector<std::pair<std::string, std::string>> mutexes_;
  std::vector<std::pair<std::string, std::string>> counters_;
  std::vector<std::pair<std::string, std::string>> logins_;
};

#endif
