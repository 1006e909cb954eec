// Test support: a fresh system root per test, value helpers, and running a
// check in a child process (optionally as an unprivileged user).
#ifndef VELK_PLATFORM_REGISTRY_TESTS_REGISTRY_FIXTURE_H
#define VELK_PLATFORM_REGISTRY_TESTS_REGISTRY_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "velk/registry.h"

namespace regtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes sz(const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

inline Bytes dword(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

struct Read {
  std::int32_t err = -1;
  std::uint32_t type = 0;
  Bytes data;
};

// Reads a value with a size query first.
inline Read readValue(VELK_HKEY key, const char* name) {
  Read r;
  std::uint32_t size = 0;
  r.err = velk_reg_query_value(key, name, &r.type, nullptr, &size);
  if (r.err != VELK_ERROR_SUCCESS) return r;
  r.data.resize(size);
  r.err = velk_reg_query_value(key, name, &r.type, r.data.data(), &size);
  r.data.resize(size);
  return r;
}

// Reads the value at root\path.
inline Read readAt(VELK_HKEY root, const char* path, const char* name) {
  VELK_HKEY key = nullptr;
  Read r;
  r.err = velk_reg_open_key(root, path, VELK_KEY_READ, &key);
  if (r.err != VELK_ERROR_SUCCESS) return r;
  r = readValue(key, name);
  velk_reg_close_key(key);
  return r;
}

inline std::int32_t setValue(VELK_HKEY key, const char* name, std::uint32_t type,
                             const Bytes& data) {
  return velk_reg_set_value(key, name, type, data.data(), static_cast<std::uint32_t>(data.size()));
}

// Creates root\path and sets one value there.
inline std::int32_t setAt(VELK_HKEY root, const char* path, const char* name, std::uint32_t type,
                          const Bytes& data) {
  VELK_HKEY key = nullptr;
  std::int32_t err = velk_reg_create_key(root, path, VELK_KEY_ALL_ACCESS, &key);
  if (err != VELK_ERROR_SUCCESS) return err;
  err = setValue(key, name, type, data);
  velk_reg_close_key(key);
  return err;
}

// Names of subkeys (values with values) in enumeration order.
inline std::vector<std::string> enumNames(VELK_HKEY key, bool values) {
  std::vector<std::string> names;
  for (std::uint32_t i = 0;; ++i) {
    char name[256];
    std::uint32_t size = sizeof name;
    const std::int32_t err = values ? velk_reg_enum_value(key, i, name, &size, nullptr, nullptr,
                                                          nullptr)
                                    : velk_reg_enum_key(key, i, name, &size);
    if (err != VELK_ERROR_SUCCESS) {
      EXPECT_EQ(err, VELK_ERROR_NO_MORE_ITEMS);
      break;
    }
    EXPECT_EQ(size, std::strlen(name));
    names.emplace_back(name);
  }
  return names;
}

// Runs check in a forked child (as uid when uid >= 0, with XDG_DATA_HOME
// set to dataHome when given) and returns what it reports: "" for success,
// else the failure text.
inline std::string inChild(const std::function<std::string()>& check, int uid = -1,
                           const std::string& dataHome = "") {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string message;
    if (!dataHome.empty()) setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
    if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) {
      message = "cannot change to uid " + std::to_string(uid);
    } else {
      message = check();
    }
    const char* p = message.data();
    size_t left = message.size();
    while (left > 0) {
      const ssize_t n = write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string message;
  char buffer[512];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + message;
  return message;
}

// A fresh VELK_ROOT for each test.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velk-reg-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("VELK_ROOT", root_.c_str(), 1);
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Lets other users reach the hives below the root, as under /var/lib.
  void openRootToOthers() const { chmod(root_.c_str(), 0755); }

  // A data folder of uid's own below the root, for its XDG_DATA_HOME (the
  // user's hive lives there when the system root is not the user's).
  std::string dataHomeFor(int uid) const {
    const std::string folder = root_ + "/data-" + std::to_string(uid);
    mkdir(folder.c_str(), 0700);
    if (chown(folder.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0) return {};
    return folder;
  }

  std::string root_;
};

}  // namespace regtest

#endif
