// A system root laid out as velk-setup lays it out on an installed machine
// (the shared folders sticky and open to all), with two accounts without
// root that have a home each, for the tests that run steps as those
// accounts (each step a program run through setpriv). Root only.
#pragma once

#include "program_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace halvextest {

namespace fs = std::filesystem;

inline constexpr uid_t kFirst = 65534;
inline constexpr uid_t kSecond = 65533;

struct Entry {
  uid_t owner = 0;
  mode_t mode = 0;  // type and rights; 0 when missing
  bool operator==(const Entry&) const = default;
};

inline Entry entryOf(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_mode};
}

using Outcome = velktest::ProgramRun;

class AccountRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "running steps as other accounts needs root";
    char pattern[] = "/tmp/velk-accounts.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    ASSERT_EQ(chmod(scratch_.c_str(), 0755), 0);
    root_ = scratch_ / "root";
    setenv("VELK_ROOT", root_.c_str(), 1);
    // The shared folders as velk-setup makes them.
    for (const auto& [folder, mode] : {std::pair{root_, 0755}, {root_ / "c", 0755},
                                       {halvex(), 01777}, {lockFolder(), 01777}}) {
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
    }
    for (const uid_t uid : {kFirst, kSecond}) {
      ASSERT_EQ(mkdir(home(uid).c_str(), 0700), 0);
      ASSERT_EQ(chown(home(uid).c_str(), uid, uid), 0);
    }
  }
  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  fs::path halvex() const { return root_ / "c" / "halvex"; }
  fs::path lockFolder() const { return halvex() / "lock"; }
  fs::path home(uid_t uid) const { return scratch_ / ("home-" + std::to_string(uid)); }
  // The account's own Halvex folder in its data folder.
  fs::path ownFolder(uid_t uid) const {
    return home(uid) / ".local" / "share" / "velk" / "halvex";
  }

  // The words that run a command as the account, with its own home and
  // nothing else of the test's environment that names a user folder.
  std::vector<std::string> asWords(uid_t uid, std::vector<std::string> command) const {
    const std::string id = std::to_string(uid);
    std::vector<std::string> words = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                      "env", "-u", "XDG_DATA_HOME", "HOME=" + home(uid).string()};
    words.insert(words.end(), command.begin(), command.end());
    return words;
  }
  Outcome run(std::vector<std::string> words) const {
    return velktest::runProgram(std::move(words), (scratch_ / "output").string());
  }
  Outcome as(uid_t uid, std::vector<std::string> command) const {
    return run(asWords(uid, std::move(command)));
  }

  fs::path scratch_, root_;
};

}  // namespace halvextest
