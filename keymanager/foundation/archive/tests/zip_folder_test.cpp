/*
 * Tests for ZipFolder and AddFolderToZip that pack a scratch tree and check the result with the
 * unzip tool, Python's zipfile module and UnZipToDirectory. Each test gets a fresh ScratchDir, and
 * SetUp builds "src" inside it with shell commands before the test body runs. kPacked is the set
 * of entry names that a full pack of that tree must produce, and both the listing test and the
 * round-trip test compare against it. The remaining tests cover replacing an existing archive, an
 * archive written inside its own source, and packing under a relative folder.
 */
#include "foundation/archive/tests/archive_fixture.h"
#include "foundation/archive/zip_functions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

namespace tessmoor {
namespace {

using testkit::ScratchDir;
using testkit::Sh;
using testkit::ShOut;
using testkit::Text;
using testkit::Tree;
using testkit::Wide;

class ZipFolderTest : public ::testing::Test {
 protected:
  // The assertion on the path stops the shell commands from running in an unknown folder when
  // ScratchDir has no path.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Nested and empty folders, an empty file, a large incompressible one,
    // a program and a link that is left out.
    ASSERT_TRUE(Sh(dir_.path(),
                   "mkdir -p src/a/b src/a/empty src/e1/e2 && printf 'in b' >src/a/b/c.txt && : >src/zero && "
                   "head -c 1048577 /dev/urandom >src/big.bin && printf '#!/bin/sh\\n' >src/run.sh && "
                   "chmod 0755 src/run.sh && ln -s /etc/hostname src/link"));
  }

  std::string Source() const { return dir_ / "src"; }

  ScratchDir dir_;
};

// Folder names end in '/' and there is no entry for src itself; the symbolic link "link" is absent
// because only regular files and folders are packed.
const std::set<std::string> kPacked = {"a/",  "a/b/",   "a/b/c.txt", "a/empty/", "big.bin",
                                       "e1/", "e1/e2/", "run.sh",    "zero"};

TEST_F(ZipFolderTest, UnzipListsAndTestsTheArchive) {
  ASSERT_EQ(ZipFolder(Wide(Source()), Wide(dir_ / "out.zip")), kZipOk);
  EXPECT_TRUE(Sh(dir_.path(), "unzip -tq out.zip"));
  // unzip -Z1 lists one name per line.
  const std::string listing = ShOut(dir_.path(), "unzip -Z1 out.zip | sort");
  std::string expected;
  // The names are joined with '\n' and no trailing newline; a std::set iterates in byte order,
  // which matches what sort produces for these names.
  for (const std::string& name : kPacked) expected += (expected.empty() ? "" : "\n") + name;
  EXPECT_EQ(listing, expected);
  EXPECT_NE(ShOut(dir_.path(), "unzip -l out.zip"), "<failed>");
}

TEST_F(ZipFolderTest, RoundTripKeepsTreeContentsAndModes) {
  ASSERT_EQ(ZipFolder(Wide(Source()), Wide(dir_ / "out.zip")), kZipOk);
  ASSERT_EQ(UnZipToDirectory(Wide(dir_ / "out.zip"), Wide(dir_ / "back")), kZipOk);
  EXPECT_EQ(Tree(dir_ / "back"), kPacked);
  // big.bin is 1048577 random bytes, one byte over 1 MiB, so its deflated data is not smaller than
  // the file itself.
  for (const char* file : {"a/b/c.txt", "zero", "big.bin", "run.sh"}) {
    EXPECT_EQ(testkit::ReadFile(dir_ / "back/" + file), testkit::ReadFile(Source() + "/" + file)) << file;
  }
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "back/run.sh").c_str(), &st), 0);
  // The mode comes back from the high 16 bits of the entry's external attributes, which ZipFolder
  // filled from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Another archiver reads it too.
  ASSERT_TRUE(
      Sh(dir_.path(), "mkdir py && python3 -c 'import zipfile; zipfile.ZipFile(\"out.zip\").extractall(\"py\")'"));
  EXPECT_EQ(Text(dir_ / "py/a/b/c.txt"), "in b");
}

TEST_F(ZipFolderTest, ReplacesAnArchiveOnlyWhenTheNewOneIsWhole) {
  ASSERT_TRUE(testkit::WriteText(dir_ / "out.zip", "previous"));
  // The source folder is missing, so packing fails and the existing out.zip must keep its
  // contents.
  EXPECT_EQ(ZipFolder(Wide(dir_ / "missing"), Wide(dir_ / "out.zip")), kZipFailed);
  EXPECT_EQ(Text(dir_ / "out.zip"), "previous");
  // No temporary archive is left behind.
  EXPECT_EQ(Tree(dir_.path()).count("out.zip"), 1u);
  // ZipFolder builds its temporary as "out.zip." plus six characters from mkstemp, so no name with
  // that prefix may remain.
  for (const std::string& path : Tree(dir_.path())) EXPECT_EQ(path.find("out.zip."), std::string::npos) << path;

  ASSERT_EQ(ZipFolder(Wide(Source()), Wide(dir_ / "out.zip")), kZipOk);
  EXPECT_TRUE(Sh(dir_.path(), "unzip -tq out.zip"));
}

// An archive written into the folder it packs leaves itself out; an older
// archive of that name is packed as any other file until it is replaced.
TEST_F(ZipFolderTest, ArchiveInsideItsOwnSource) {
  // The temporary archive's device and inode are excluded, so the first run leaves self.zip out of
  // itself.
  ASSERT_EQ(ZipFolder(Wide(Source()), Wide(Source() + "/self.zip")), kZipOk);
  EXPECT_TRUE(Sh(dir_.path(), "unzip -tq src/self.zip"));
  EXPECT_EQ(ShOut(dir_.path(), "unzip -Z1 src/self.zip | grep -c self.zip || true"), "0");
  // On this run the self.zip from the first run is a different inode from the new temporary, so it
  // is packed once as an ordinary file.
  ASSERT_EQ(ZipFolder(Wide(Source()), Wide(Source() + "/self.zip")), kZipOk);
  EXPECT_TRUE(Sh(dir_.path(), "unzip -tq src/self.zip"));
  EXPECT_EQ(ShOut(dir_.path(), "unzip -Z1 src/self.zip | grep -c self.zip"), "1");
}

TEST_F(ZipFolderTest, AddFolderToZipUnderARelativeFolder) {
  const std::string archive = dir_ / "part.zip";
  const zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  // The backslash is read as a separator, giving entries under "a/b"; only that folder gets a
  // folder entry, not "a".
  EXPECT_EQ(AddFolderToZip(zip, Wide(Source()), u"a\\b"), kZipOk);
  EXPECT_EQ(AddFolderToZip(zip, Wide(Source()), u"missing"), kZipFailed);
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
  EXPECT_EQ(ShOut(dir_.path(), "unzip -Z1 part.zip | sort"), "a/b/\na/b/c.txt");
  // A null archive is refused before either path is looked at.
  EXPECT_EQ(AddFolderToZip(nullptr, Wide(Source()), u""), kZipFailed);
}

}  // namespace
}  // namespace tessmoor
