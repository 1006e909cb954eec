// Test support for the scripting module: a fresh system root per test, and
// the registry below a classes key as sorted lines.
#ifndef TESSMOOR_APP_SCRIPT_TESTS_SCRIPT_FIXTURE_H
#define TESSMOOR_APP_SCRIPT_TESTS_SCRIPT_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "registry_fixture.h"
#include "velk/registry.h"

namespace script_test {

class FreshRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-script-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("VELK_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

/* Runs check in a forked child, as uid when uid >= 0 (with its own
 * XDG_DATA_HOME below the root for its user hive), and returns what check
 * reports: "" for success. A child keeps no hive of the parent open, since
 * the parent runs its checks only after the child has ended. */
inline std::string InChild(const std::string& root, const std::function<std::string()>& check, int uid = -1) {
  std::string dataHome;
  if (uid >= 0) {
    chmod(root.c_str(), 0755);
    dataHome = root + "/data-" + std::to_string(uid);
    mkdir(dataHome.c_str(), 0700);
    if (chown(dataHome.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0) return "chown failed";
  }
  return regtest::inChild(check, uid, dataHome);
}

inline void DumpKey(VELK_HKEY key, const std::string& path, std::vector<std::string>& lines) {
  lines.push_back(path);
  for (uint32_t i = 0;; ++i) {
    char name[256];
    uint32_t nameSize = sizeof name;
    uint8_t data[1024];
    uint32_t dataSize = sizeof data;
    uint32_t type = 0;
    if (velk_reg_enum_value(key, i, name, &nameSize, &type, data, &dataSize) != VELK_ERROR_SUCCESS) break;
    std::string text = type == VELK_REG_SZ && dataSize > 0
                           ? std::string(reinterpret_cast<const char*>(data), dataSize - 1)
                           : "type " + std::to_string(type);
    lines.push_back(path + " : " + (name[0] == 0 ? std::string("@") : std::string(name)) + " = " + text);
  }
  for (uint32_t i = 0;; ++i) {
    char name[256];
    uint32_t size = sizeof name;
    if (velk_reg_enum_key(key, i, name, &size) != VELK_ERROR_SUCCESS) break;
    VELK_HKEY sub = nullptr;
    if (velk_reg_open_key(key, name, VELK_KEY_READ, &sub) != VELK_ERROR_SUCCESS) {
      lines.push_back(path + "\\" + name + " (cannot open)");
      continue;
    }
    DumpKey(sub, path.empty() ? name : path + "\\" + name, lines);
    velk_reg_close_key(sub);
  }
}

// Every key below root\classes (one line each, relative path) and every
// value ("path : name = text", "@" for the default value), sorted.
inline std::vector<std::string> Tree(VELK_HKEY root, const char* classes) {
  std::vector<std::string> lines;
  VELK_HKEY key = nullptr;
  if (velk_reg_open_key(root, classes, VELK_KEY_READ, &key) != VELK_ERROR_SUCCESS) return lines;
  DumpKey(key, "", lines);
  velk_reg_close_key(key);
  lines.erase(lines.begin());  // the classes key itself
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace script_test

#endif
