// libhalvex.so ended from an exit handler registered before it was loaded
// (OpenSSL's cleanup does this): C_Finalize and C_CloseAllSessions then run
// after the module's static destructors and must find everything they use.
#include "halvex_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

using namespace halvextest;

struct ProbeRun {
  int status = -1;
  std::string out;
};

// Runs the probe with `mode`; its standard output and exit status. Without
// C_Finalize the module is still initialised when the process ends, and the
// connections it holds are left to the end of the process: no leak check
// then.
ProbeRun runProbe(const std::string& mode) {
  ProbeRun run;
  const std::string leaks = mode == "close-all" ? "LSAN_OPTIONS=detect_leaks=0 " : "";
  const std::string command =
      leaks + std::string(EXIT_PROBE) + " " + HALVEX_LIBRARY + " " + mode + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) run.out += buffer.data();
  run.status = pclose(pipe);
  return run;
}

class ExitHandler : public TokenTest {};

TEST_F(ExitHandler, FinalizeAndCloseAllFromAnEarlierExitHandler) {
  struct Case {
    const char* mode;
    const char* expected;
  };
  const Case cases[] = {
      {"finalize", "C_Finalize 0\n"},
      {"close-all", "C_CloseAllSessions 0\nC_CloseAllSessions 0\n"},
      {"both", "C_CloseAllSessions 0\nC_CloseAllSessions 0\nC_Finalize 0\n"},
  };
  sim_.insert(reader(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const ProbeRun run = runProbe(c.mode);
    ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status << "\n" << run.out;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
    EXPECT_EQ(run.out, c.expected);
    // The card is left with no PIN verified.
    const auto card = sim_.load(reader(0));
    ASSERT_TRUE(card.has_value());
    EXPECT_NE(card->describe().find("verified PINs: none"), std::string::npos);
  }
}

}  // namespace
