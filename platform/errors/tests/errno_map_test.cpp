/*
 * Checks the errno-to-Win32 mapping against literal Win32 numbers, not the named constants, so a
 * wrong constant in the header fails too. Then it makes real file calls in a temporary folder and
 * checks that the errno each one sets maps to the expected code.
 */
#include "velk/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One expected pair, with the Win32 code written as a plain number.
struct ErrnoCase {
  int errnum;
  uint32_t win32;
};

TEST(ErrnoMap, TableGivesWin32Codes) {
  // EAGAIN has no row of its own; it reaches 33 through the EWOULDBLOCK row, which has the same
  // value on Linux.
  const ErrnoCase cases[] = {
      {0, 0},         {ENOENT, 2},       {ENOTDIR, 3},     {EACCES, 5},      {EPERM, 5},
      {EROFS, 5},     {EISDIR, 5},       {EBADF, 6},       {ENOMEM, 8},      {EMFILE, 4},
      {ETXTBSY, 32},  {EAGAIN, 33},      {EEXIST, 183},    {EINVAL, 87},     {ENOSPC, 112},
      {EDQUOT, 112},  {ERANGE, 122},     {ENOTEMPTY, 145}, {EBUSY, 170},     {ENAMETOOLONG, 206},
      {EIO, 1117},    {ETIMEDOUT, 1460}, {ELOOP, 1921},    {ENOSYS, 50},     {EOPNOTSUPP, 50},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velk_win32_error_from_errno(c.errnum), c.win32) << "errno " << c.errnum;
  }
}

// ECHILD has no row and -1 is no errno at all, so both must reach the fallback.
TEST(ErrnoMap, UnknownErrnoIsGeneralFailure) {
  EXPECT_EQ(velk_win32_error_from_errno(ECHILD), static_cast<uint32_t>(VELK_ERROR_GEN_FAILURE));
  EXPECT_EQ(velk_win32_error_from_errno(-1), static_cast<uint32_t>(VELK_ERROR_GEN_FAILURE));
}

TEST(ErrnoMap, FileCreationSaysFileExists) {
  EXPECT_EQ(velk_win32_file_error_from_errno(EEXIST), 80u);
  EXPECT_EQ(velk_win32_file_error_from_errno(ENOENT), 2u);
  EXPECT_EQ(velk_win32_file_error_from_errno(0), 0u);
}

// The errno values real file calls give land on the codes a Windows caller
// would have seen for the same failure.
TEST(ErrnoMap, RealFileFailures) {
  // mkdtemp overwrites the XXXXXX in place, so the pattern must be a writable array and the path
  // is read back from it.
  char pattern[] = "/tmp/velk-errors-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string file = dir + "/f";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);

  // An exclusive create of the existing file fails with EEXIST, which the file variant turns into
  // 80; mkdir on the same path also fails with EEXIST but goes through the general table to 183.
  EXPECT_EQ(open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600), -1);
  EXPECT_EQ(velk_win32_file_error_from_errno(errno), 80u);
  EXPECT_EQ(mkdir(file.c_str(), 0700), -1);
  EXPECT_EQ(velk_win32_error_from_errno(errno), 183u);
  EXPECT_EQ(open((dir + "/missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(velk_win32_error_from_errno(errno), 2u);
  // Opening a path below a regular file fails with ENOTDIR, which maps to 3.
  EXPECT_EQ(open((file + "/below").c_str(), O_RDONLY), -1);
  EXPECT_EQ(velk_win32_error_from_errno(errno), 3u);
  // The folder still holds f, so rmdir fails with ENOTEMPTY, which maps to 145.
  EXPECT_EQ(rmdir(dir.c_str()), -1);
  EXPECT_EQ(velk_win32_error_from_errno(errno), 145u);

  std::filesystem::remove_all(dir);
}

}  // namespace
