// Fixture of the archive tests: a scratch folder, paths as the key manager
// passes them, and a listing of a tree to compare with what was expected.
#ifndef TESSMOOR_FOUNDATION_ARCHIVE_TESTS_ARCHIVE_FIXTURE_H
#define TESSMOOR_FOUNDATION_ARCHIVE_TESTS_ARCHIVE_FIXTURE_H

#include "foundation/testkit/openssl_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace tessmoor::testkit {

inline std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Every path below root, relative to it; folders end in '/'. Links are
// listed, never followed.
inline std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) rel += '/';
    paths.insert(rel);
  }
  return paths;
}

inline std::string Text(const std::string& path) {
  const Bytes bytes = ReadFile(path);
  return {bytes.begin(), bytes.end()};
}

}  // namespace tessmoor::testkit

#endif
