/*
 * Tests files::ReplaceFile and MakePrivateFolder, checking content, modes, files left in the
 * folder and a program replaced while it runs, which process::Spawn starts and WaitExit reaps. Fd,
 * ModeOf and EntriesIn are small helpers for those checks.
 */
#include "files/file_replace.h"
#include "process/spawn.h"

#include "foundation/testkit/openssl_cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using tessmoor::testkit::ReadFile;
using tessmoor::testkit::ScratchDir;
using tessmoor::testkit::WriteText;

class Fd {
 public:
  // fd_ is -1 when open fails; the destructor closes only a valid descriptor.
  explicit Fd(const std::string& path, int flags = O_RDONLY) : fd_(::open(path.c_str(), flags)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission, setuid, setgid and sticky bits; when stat fails the zeroed struct gives
  // 0.
  return st.st_mode & 07777;
}

// Counts only the folder's direct entries, to detect files left behind.
size_t EntriesIn(const std::string& folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST(ReplaceFile, NewFileTakesTheSourceModeAndBytes) {
  ScratchDir dir;
  ASSERT_TRUE(WriteText(dir / "src", "new contents"));
  ::chmod((dir / "src").c_str(), 0755);
  Fd src(dir / "src");
  ASSERT_EQ(velk::files::ReplaceFile(src.get(), dir / "dest"), 0);
  EXPECT_EQ(ReadFile(dir / "dest"), ReadFile(dir / "src"));
  EXPECT_EQ(ModeOf(dir / "dest"), 0755u);
  // Two entries: src and dest, nothing else.
  EXPECT_EQ(EntriesIn(dir.path()), 2u) << "a temporary file was left behind";
}

TEST(ReplaceFile, ExistingFileKeepsItsModeAndGetsEveryByte) {
  ScratchDir dir;
  // Three MiB and one byte with a single 'y' at 12345, so a copy that drops or misplaces any part
  // differs.
  std::string big(3 * 1024 * 1024 + 1, 'x');
  big[12345] = 'y';
  ASSERT_TRUE(WriteText(dir / "src", big));
  ASSERT_TRUE(WriteText(dir / "dest", "old"));
  ::chmod((dir / "dest").c_str(), 0750);
  Fd src(dir / "src");
  char skip[10];
  ASSERT_EQ(::read(src.get(), skip, sizeof skip), 10);  // read from the start all the same
  ASSERT_EQ(velk::files::ReplaceFile(src.get(), dir / "dest"), 0);
  EXPECT_EQ(ReadFile(dir / "dest"), ReadFile(dir / "src"));
  EXPECT_EQ(ModeOf(dir / "dest"), 0750u);
}

TEST(ReplaceFile, AFileIsNeverCopiedOntoItself) {
  ScratchDir dir;
  ASSERT_TRUE(WriteText(dir / "setup", "installer bytes"));
  Fd same(dir / "setup");
  // Replacing a file with its own descriptor still returns 0 and leaves its bytes as they were.
  EXPECT_EQ(velk::files::ReplaceFile(same.get(), dir / "setup"), 0);
  auto bytes = ReadFile(dir / "setup");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "installer bytes");
}

TEST(ReplaceFile, AFailedReplacementLeavesNothing) {
  ScratchDir dir;
  ASSERT_TRUE(WriteText(dir / "src", "bytes"));
  Fd src(dir / "src");
  EXPECT_EQ(velk::files::ReplaceFile(src.get(), dir / "no-such-folder/dest"), ENOENT);
  // Only src remains after the failure.
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
  EXPECT_NE(velk::files::ReplaceFile(-1, dir / "dest"), 0);
  EXPECT_FALSE(fs::exists(dir / "dest"));
}

// A program replaced while it runs keeps running from its old file; the next
// start runs the new one.
TEST(ReplaceFile, RunningProgramIsReplacedUnderIt) {
  ScratchDir dir;
  const std::string prog = dir / "prog";
  {
    Fd sleep_bin("/bin/sleep");
    ASSERT_EQ(velk::files::ReplaceFile(sleep_bin.get(), prog), 0);
  }
  pid_t running = 0;
  ASSERT_EQ(velk::process::Spawn(prog, {"30"}, &running), 0);
  {
    Fd true_bin("/bin/true");
    ASSERT_EQ(velk::files::ReplaceFile(true_bin.get(), prog), 0);
  }
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(running, 0), 0) << "the running program ended";
  EXPECT_EQ(ReadFile(prog), ReadFile("/bin/true"));
  pid_t next = 0;
  ASSERT_EQ(velk::process::Spawn(prog, {"30"}, &next), 0);
  // /bin/true exits with 0, which shows the new file is what ran.
  EXPECT_EQ(velk::process::WaitExit(next), 0) << "the new program did not run";
  ::kill(running, SIGTERM);
  velk::process::WaitExit(running);
}

TEST(PrivateFolder, IsNewAndOnlyTheOwnersOwn) {
  auto a = velk::files::MakePrivateFolder("velk-dl-");
  auto b = velk::files::MakePrivateFolder("velk-dl-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(ModeOf(a->string()), 0700u);
  // rfind from position 0 tests whether the name starts with the prefix.
  EXPECT_EQ(a->filename().string().rfind("velk-dl-", 0), 0u);
  fs::remove_all(*a);
  fs::remove_all(*b);
}

}  // namespace
