// Linked into every test program: no test may touch a system root other than
// its own temporary one. A program started without VELK_ROOT gets one that
// must never come to exist, so code that reaches the system root without
// the test having set its own root writes there; the program then fails
// with what was made. A machine without the default system root must still
// be without it when the program ends (a test that unset VELK_ROOT).
#include "velk/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Up to a few of the paths below folder, for the failure message.
std::string someContents(const std::string& folder) {
  std::string listing;
  std::error_code ec;
  int shown = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator() && shown < 8;
       it.increment(ec), ++shown) {
    listing += "\n  " + it->path().string();
  }
  return listing;
}

class SystemRootGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    hadDefaultRoot_ = exists(VELK_DEFAULT_ROOT);
    const char* root = std::getenv("VELK_ROOT");
    if (root != nullptr && root[0] != '\0') return;  // the runner chose a root
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velk-unset-root-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    rmdir(pattern.c_str());
    unsetRoot_ = pattern;
    setenv("VELK_ROOT", unsetRoot_.c_str(), 1);
  }

  void TearDown() override {
    if (!unsetRoot_.empty() && exists(unsetRoot_)) {
      ADD_FAILURE() << "a test used the system root without setting a VELK_ROOT of its own; it made:"
                    << someContents(unsetRoot_);
      std::error_code ec;
      std::filesystem::remove_all(unsetRoot_, ec);
    }
    if (!hadDefaultRoot_ && exists(VELK_DEFAULT_ROOT)) {
      ADD_FAILURE() << "a test made the machine's own system root " VELK_DEFAULT_ROOT ":"
                    << someContents(VELK_DEFAULT_ROOT);
    }
  }

 private:
  std::string unsetRoot_;
  bool hadDefaultRoot_ = false;
};

[[maybe_unused]] ::testing::Environment* const kGuard =
    ::testing::AddGlobalTestEnvironment(new SystemRootGuard);

}  // namespace
