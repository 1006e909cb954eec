// The test kit's own promises: a private folder and root that go away with
// it, the environment put back, and the trace read back exactly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "testkit.h"

namespace tokensim::testkit {
namespace {

TEST(SimFolder, SetsTheEnvironmentAndCleansUp) {
  ::setenv("TOKENSIM_DIR", "/outer/tokens", 1);
  ::unsetenv("VELK_ROOT");
  std::filesystem::path dir;
  std::filesystem::path root;
  {
    SimFolder sim;
    dir = sim.dir();
    root = sim.root();
    EXPECT_EQ(std::getenv("TOKENSIM_DIR"), dir.string());
    ASSERT_NE(std::getenv("VELK_ROOT"), nullptr);
    EXPECT_EQ(std::getenv("VELK_ROOT"), root.string());
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_NE(dir, root);

    sim.insert(kTokenReader);
    EXPECT_TRUE(std::filesystem::exists(sim.tokenFile(kTokenReader)));
    EXPECT_TRUE(sim.load(kTokenReader).has_value());
    sim.addFault(kTokenReader, "answer short 0");
    sim.addFault(kTokenReader, "connect-sharing 2");
    EXPECT_EQ(sim.pendingFaults(kTokenReader), (std::vector<std::string>{"answer short 0", "connect-sharing 2"}));
    EXPECT_TRUE(sim.remove(kTokenReader));
    EXPECT_FALSE(sim.remove(kTokenReader));
    EXPECT_FALSE(sim.load(kTokenReader).has_value());
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_STREQ(std::getenv("TOKENSIM_DIR"), "/outer/tokens");
  EXPECT_EQ(std::getenv("VELK_ROOT"), nullptr);
  ::unsetenv("TOKENSIM_DIR");
}

TEST(ParseTrace, ReadsLinesAndRejectsGarbage) {
  const std::vector<TraceLine> expected = {{'>', {0x80, 0x50, 0xab}}, {'<', {}}, {'<', {0x90, 0x00}}};
  // An empty answer is "< "; the last line may lack its line end.
  EXPECT_EQ(parseTrace("> 8050ab\n< \n\n< 9000"), expected);
  for (const char* bad : {"? 9000\n", "> 900\n", "> 90 00\n", "> 9G00\n", ">9000\n", "<\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseTrace(bad), std::runtime_error);
  }
}

}  // namespace
}  // namespace tokensim::testkit
