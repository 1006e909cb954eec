// The log's system calls: one write per line and a single sync, at close.
// This program replaces write, fsync and fdatasync with counting versions
// that pass the calls on to the kernel.
#include "foundation/support/log_file.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {
std::atomic<int> g_watchedFd{-1};
std::atomic<int> g_writes{0};
std::atomic<int> g_syncs{0};
}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (fd == g_watchedFd.load()) ++g_writes;
  return syscall(SYS_write, fd, data, size);
}
extern "C" int fdatasync(int fd) {
  if (fd == g_watchedFd.load()) ++g_syncs;
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}
extern "C" int fsync(int fd) {
  if (fd == g_watchedFd.load()) ++g_syncs;
  return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace tessmoor {
namespace {

// The descriptor the log holds: the newest one open on its file.
int DescriptorOf(const std::string& path) {
  for (int fd = 1023; fd > 2; --fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return fd;
  }
  return -1;
}

class LogFileIoTest : public TempRootTest {};

TEST_F(LogFileIoTest, OneWritePerLineAndOneSyncAtClose) {
  {
    CLogFile log;
    log.Initialize(true, 1, u"C:/Logs/io");
    const int fd = DescriptorOf(log.FileName());
    ASSERT_GE(fd, 0);
    g_watchedFd = fd;
    for (int i = 0; i < 200; ++i) log.WriteLog("Io::Test", i, "line %d of the test", i);
    log.WriteErrorLog("Io::Test", 201, "failed: 0x%x", 5u);
    EXPECT_EQ(g_writes.load(), 201);
    EXPECT_EQ(g_syncs.load(), 0);
  }
  // Closing writes the end banner and syncs the file once.
  EXPECT_EQ(g_writes.load(), 202);
  EXPECT_EQ(g_syncs.load(), 1);
  g_watchedFd = -1;
}

}  // namespace
}  // namespace tessmoor
