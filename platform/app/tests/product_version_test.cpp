/*
 * Checks that ReadProductVersion returns the stamped text for this test program and for a byte
 * copy of it, and the unknown value for every other kind of input.
 */
#include "version/product_version.h"

#include "foundation/testkit/openssl_cli.h"

#include <gtest/gtest.h>

namespace {

using tessmoor::testkit::ReadFile;
using tessmoor::testkit::ScratchDir;
using tessmoor::testkit::WriteFile;
using velk::version::kUnknown;

TEST(ProductVersion, StampedProgramReadsItsOwnVersion) {
  EXPECT_EQ(velk::version::OwnProductVersion(), VELK_TEST_PRODUCT_VERSION);
}

TEST(ProductVersion, AnythingElseIsUnknown) {
  ScratchDir dir;
  auto self = ReadFile("/proc/self/exe");
  // The size check keeps the 64-byte slice and the writes at 0x3E and 0x3F inside the file.
  ASSERT_GT(self.size(), 4096u);
  WriteFile(dir / "head", {self.begin(), self.begin() + 64});  // header only
  WriteFile(dir / "text", {'h', 'e', 'l', 'l', 'o'});
  auto broken = self;
  // With 0xFFFF there, e_shstrndx is no longer below e_shnum, so FindSection stops before reading
  // any section header.
  broken[0x3E] = 0xFF;  // e_shstrndx past the section table
  broken[0x3F] = 0xFF;
  WriteFile(dir / "broken", broken);
  const std::string files[] = {VELK_PLATFORM_LIBRARY, dir / "missing", dir / "head",
                               dir / "text", dir / "broken", dir.path()};
  for (const std::string& file : files) EXPECT_EQ(velk::version::ReadProductVersion(file), kUnknown) << file;
}

TEST(ProductVersion, CopyOfAStampedFileKeepsTheVersion) {
  ScratchDir dir;
  WriteFile(dir / "copy", ReadFile("/proc/self/exe"));
  EXPECT_EQ(velk::version::ReadProductVersion(dir / "copy"), VELK_TEST_PRODUCT_VERSION);
}

}  // namespace
