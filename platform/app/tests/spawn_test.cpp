/*
 * Checks that Spawn passes each argument to the program as given, and that bad program paths and
 * bad OpenWithDesktop targets come back as errno values.
 */
#include "process/spawn.h"

#include "foundation/testkit/openssl_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using tessmoor::testkit::ReadFile;
using tessmoor::testkit::ScratchDir;
using tessmoor::testkit::WriteText;

// Arguments reach the program exactly as given: no shell splits, expands or
// runs any of them.
TEST(Spawn, ArgumentVectorArrivesUnchanged) {
  ScratchDir dir;
  const std::string script = dir / "record.sh";
  const std::string out = dir / "args.txt";
  // The script writes each argument in brackets, one per line, to the file named by RECORD, so an
  // empty argument shows as "[]" and a split one would show as two lines.
  ASSERT_TRUE(WriteText(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$RECORD\"\n"));
  ::chmod(script.c_str(), 0755);
  // Set before Spawn because the script reads RECORD from the environment it starts with.
  setenv("RECORD", out.c_str(), 1);
  const std::vector<std::string> args = {"/S", "a b", "$(touch pwned)", "x;y", "'q'", ""};
  pid_t pid = 0;
  ASSERT_EQ(velk::process::Spawn(script, args, &pid), 0);
  EXPECT_EQ(velk::process::WaitExit(pid), 0);
  auto bytes = ReadFile(out);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "[/S]\n[a b]\n[$(touch pwned)]\n[x;y]\n['q']\n[]\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  // Removed so that later tests do not see it.
  unsetenv("RECORD");
}

TEST(Spawn, MissingProgramIsAnError) {
  pid_t pid = 0;
  EXPECT_EQ(velk::process::Spawn("/nonexistent/program", {}, &pid), ENOENT);
  // An empty path is EINVAL, distinct from the ENOENT of a path that names nothing; "--help" is
  // refused as a target just like an empty one.
  EXPECT_EQ(velk::process::Spawn("", {}, &pid), EINVAL);
  EXPECT_EQ(velk::process::OpenWithDesktop("--help"), EINVAL);
  EXPECT_EQ(velk::process::OpenWithDesktop(""), EINVAL);
}

}  // namespace
