// Until the settings are loaded the log writes nothing, whatever the
// environment says (its own process: nothing may have loaded them).
#include "halvex_log.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

TEST(LogBeforeInit, WritesNothing) {
  tokensim::testkit::SimFolder sim;
  const auto path = sim.root() / "debug.log";
  setenv("KIV_LOG_DEBUG_FILE", path.c_str(), 1);
  setenv("KIV_LOG_ERROR_FILE", path.c_str(), 1);
  setenv("KIV_LOG_LEVEL", "DEBUG", 1);
  halvex::CII_LogWrite("x", "early", halvex::kLogFatal, 1, 0, nullptr, 0);
  halvex::CII_LogWrite("x", "early", halvex::kLogDebug, 1, 0, nullptr, 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(halvex::currentLogSettings().level, 0);
  halvex::CII_LogInit();
  halvex::CII_LogWrite("x", "late", halvex::kLogDebug, 1, 0, nullptr, 0);
  EXPECT_TRUE(std::filesystem::exists(path));
}
