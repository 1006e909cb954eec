// Shared by the tests that run Halvex's layers against emulated tokens: a
// fresh token folder and system root, the SKF library bound through the
// registry, and the log pointed at the test's root.
#pragma once

#include "halvex_log.h"
#include "machine_value.h"
#include "skf_binding.h"
#include "testkit.h"
#include "velk/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace halvextest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Reader names as libpcsc-sim shows them, in listing order.
inline std::string reader(int n) {
  return "QMX CCID KEY 0 0" + std::to_string(n) + " 00";
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool setSkfPath(const std::string& path) {
  return setMachineText(halvex::kDeviceStackKey, halvex::kSkfPathValue, path);
}

// (Re)binds the SKF library by what the registry of the current root says.
inline void rebind() {
  halvex::CII_FreeSKFLibrary();
  halvex::CII_BindSKFFunctions();
}

// A test with its own token folder and root, the log at DEBUG into
// debug.log and error.log of the root, and Pemberx bound.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KIV_LOG_DEBUG_FILE", (sim_.root() / "debug.log").c_str(), 1);
    setenv("KIV_LOG_ERROR_FILE", (sim_.root() / "error.log").c_str(), 1);
    setenv("KIV_LOG_LEVEL", "DEBUG", 1);
    halvex::CII_LogInit();
    if (geteuid() != 0) GTEST_SKIP() << "HKLM is writable by root only; SKFPath cannot be set";
    ASSERT_TRUE(setSkfPath(PEMBERX_LIBRARY));
    rebind();
    ASSERT_NE(halvex::skfFunctionList().module.load(), nullptr);
  }
  void TearDown() override { halvex::CII_FreeSKFLibrary(); }

  std::string errorLog() const { return readFile(sim_.root() / "error.log"); }
  std::string debugLog() const { return readFile(sim_.root() / "debug.log"); }

  tokensim::testkit::SimFolder sim_;
};

}  // namespace halvextest
