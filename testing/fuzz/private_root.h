// Fuzz targets run with a fresh, empty system root of their own: no log
// folder, no registry settings of the machine they run on.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzinput {

inline void UsePrivateRoot() {
  const char* tmp = std::getenv("TMPDIR");
  static std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velk-fuzz-XXXXXX";
  if (mkdtemp(root.data()) == nullptr || setenv("VELK_ROOT", root.c_str(), 1) != 0) abort();
  // Its lock files (the SKF library's mutexes and change stamp) go with it.
  std::atexit([] { std::filesystem::remove_all(root); });
}

}  // namespace fuzzinput
