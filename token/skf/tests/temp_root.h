// A fresh temporary folder used as VELK_ROOT for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace skftest {

// Points VELK_ROOT at a new directory for its own lifetime. It cannot be copied, because two
// copies would each remove the same directory and restore the variable.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "skfframe-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the pattern in place. If it fails, the path is empty and
    // VELK_ROOT is set to an empty string.
    path_ = ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
    previous_ = std::getenv("VELK_ROOT") ? std::getenv("VELK_ROOT") : "";
    ::setenv("VELK_ROOT", path_.c_str(), 1);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  ~TempRoot() {
    // A previously empty VELK_ROOT cannot be told apart from an unset one, so it ends up unset.
    if (previous_.empty()) ::unsetenv("VELK_ROOT");
    else ::setenv("VELK_ROOT", previous_.c_str(), 1);
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // The folder is not created until CreateLogFolder is called.
  std::filesystem::path LogFolder() const { return path_ / "c" / "kivlog"; }
  void CreateLogFolder() const { std::filesystem::create_directories(LogFolder()); }

 private:
  std::filesystem::path path_;
  std::string previous_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace skftest
