/*
 * Tests UnZipToDirectory end to end with archives a Python script builds in a scratch folder, each
 * with exactly the entry names, attributes and flaws a case needs. Hostile names must land inside
 * the target, and links must be neither made nor followed. Limits on entries and bytes must stop
 * an archive before anything is written. Folders, permissions, times and replacement of existing
 * files must match the entries. Each case unpacks into out/target and checks the result with Tree,
 * and ExpectNothingOutside confirms nothing escaped.
 */
#include "foundation/archive/tests/archive_fixture.h"
#include "foundation/archive/zip_functions.h"
#include "foundation/support/tests/temp_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>

namespace tessmoor {
namespace {

using testkit::ScratchDir;
using testkit::Sh;
using testkit::Text;
using testkit::Tree;
using testkit::Wide;

// Archives with exactly the names, attributes and flaws a case needs.
constexpr const char* kMakeArchives = R"PY(
import sys, zipfile

outside = sys.argv[1]

def entry(name, attr=0, system=3, date=(2020, 1, 2, 3, 4, 6)):
    info = zipfile.ZipInfo(name, date_time=date)
    info.external_attr = attr
    info.create_system = system
    return info

def archive(path, entries, stored=False):
    method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
    with zipfile.ZipFile(path, "w", method) as z:
        for info, data in entries:
            info.compress_type = method
            z.writestr(info, data)

FILE = 0o100644 << 16
archive("dot-dot.zip", [(entry("../x", FILE), b"x")])
archive("back-dot-dot.zip", [(entry("..\\..\\y", FILE), b"y")])
archive("absolute.zip", [(entry(outside + "/escaped", FILE), b"e")])
archive("inner-dot-dot.zip", [(entry("a/", 0x10), b""), (entry("a/../../x", FILE), b"x")])
archive("inner-dot-dot-no-folder.zip", [(entry("a/../../x", FILE), b"x")])
archive("drive.zip", [(entry("C:\\evil.txt", 0x20, system=0), b"d")])
archive("link.zip", [(entry("link", 0o120777 << 16), outside.encode()), (entry("after", FILE), b"a")])
archive("bad-crc.zip", [(entry("crc.txt", FILE), b"checked by its crc")], stored=True)
archive("zero.zip", [(entry("zero.txt", FILE), b"")])
archive("only-dots.zip", [(entry("../", 0x10), b""), (entry("./.", 0x10), b"")])
archive("empty.zip", [])
archive("unix-folder.zip", [(entry("plain", 0o40755 << 16), b""), (entry("plain/f.txt", FILE), b"f")])
archive("dos-folders.zip", [(entry("d10", 0x10, system=0), b""), (entry("d10/a.txt", 0x20, system=0), b"a"),
                            (entry("d30", 0x30, system=0), b""), (entry("d30\\b.txt", 0x20, system=0), b"b")])
archive("modes.zip", [(entry("run.sh", 0o100755 << 16), b"#!/bin/sh\n"),
                      (entry("ro.txt", 0x21, system=0), b"r")])
archive("replace.zip", [(entry("x", FILE), b"new")])
archive("through-link.zip", [(entry("link/", 0x10), b""), (entry("link/x", FILE), b"x")])
archive("file-through-link.zip", [(entry("link/x", FILE), b"x")])
archive("over-link.zip", [(entry("link", FILE), b"plain")])
archive("bomb.zip", [(entry("zeros", FILE), bytes(4 << 20))])
archive("many.zip", [(entry("f%d" % i, FILE), b"m") for i in range(11)])
# An entry that states 10 bytes and holds 100.
archive("lying-size.zip", [(entry("lies", FILE), b"a" * 100)])
lying = bytearray(open("lying-size.zip", "rb").read())
lying[22:26] = (10).to_bytes(4, "little")
central = lying.find(b"PK\x01\x02")
lying[central + 24:central + 28] = (10).to_bytes(4, "little")
open("lying-size.zip", "wb").write(lying)

data = bytearray(open("bad-crc.zip", "rb").read())
at = data.find(b"checked by its crc")
data[at] ^= 1
open("bad-crc.zip", "wb").write(data)
)PY";

class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(testkit::WriteText(dir_ / "make.py", kMakeArchives));
    // outside is passed as the script's argument because the absolute-path and link entries embed
    // it.
    ASSERT_TRUE(Sh(dir_.path(), "mkdir -p outside out && python3 make.py '" + Outside() + "'"));
  }

  std::string Outside() const { return dir_ / "outside"; }
  std::string Target() const { return dir_ / "out/target"; }
  // Uses the default limits, which the bomb cases show admit 4 MiB.
  ZipResult Unzip(const std::string& archive) { return UnZipToDirectory(Wide(dir_ / archive), Wide(Target())); }

  // Nothing was written beside the target folder or outside the scratch.
  void ExpectNothingOutside() {
    // Every path in out must start with "target/", so an entry that climbed one level shows up
    // here.
    for (const std::string& path : Tree(dir_ / "out")) EXPECT_EQ(path.rfind("target/", 0), 0u) << path;
    EXPECT_TRUE(Tree(Outside()).empty()) << "written outside";
    // The scratch folder itself is checked for the bare names the dot-dot archives use.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "y"));
  }

  ScratchDir dir_;
};

TEST_F(UnzipTest, HostileNamesLandInsideTheTarget) {
  struct Case {
    const char* archive;
    bool succeeds;
    std::set<std::string> tree;
    const char* file = nullptr;  // a file of the tree and its contents
    const char* contents = nullptr;
  };
  // absolute.zip cleans to the outside path's own parts below the target, whose folders no entry
  // makes, so it fails. inner-dot-dot gives a/x, but without the "a/" entry it fails the same way.
  // link.zip's link entry is skipped while "after" still unpacks. only-dots cleans both names to
  // nothing and succeeds with an empty tree.
  const Case cases[] = {
      {"dot-dot.zip", true, {"x"}, "x", "x"},
      {"back-dot-dot.zip", true, {"y"}},
      // Cleaned to a path whose folders the archive does not make.
      {"absolute.zip", false, {}},
      {"inner-dot-dot.zip", true, {"a/", "a/x"}},
      {"inner-dot-dot-no-folder.zip", false, {}},
      {"drive.zip", true, {"evil.txt"}},
      {"link.zip", true, {"after"}, "after", "a"},
      {"bad-crc.zip", false, {}},
      {"zero.zip", true, {"zero.txt"}, "zero.txt", ""},
      {"only-dots.zip", true, {}},
      {"empty.zip", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    // Cleared before each case so the tree comes from one archive alone. A failing case must leave
    // the tree empty.
    std::filesystem::remove_all(Target());
    const ZipResult result = Unzip(c.archive);
    if (c.succeeds) {
      EXPECT_EQ(result, kZipOk);
    } else {
      EXPECT_NE(result, kZipOk);
    }
    EXPECT_EQ(Tree(Target()), c.tree);
    if (c.file != nullptr) {
      EXPECT_EQ(Text(Target() + "/" + c.file), c.contents);
    }
    ExpectNothingOutside();
  }
}

TEST_F(UnzipTest, BadCrcIsTheZipLayersError) {
  // The zip layer's own CRC error comes back unchanged instead of a generic failure.
  EXPECT_EQ(Unzip("bad-crc.zip"), static_cast<ZipResult>(-105));  // UNZ_CRCERROR
}

// Zip bombs: an archive over the entry or size limit unpacks nothing, and
// no entry is unpacked past the size it states.
TEST_F(UnzipTest, ArchivesOverTheLimitsUnpackNothing) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    const char* archive;
    UnzipLimits limits;
    ZipResult result;
    size_t files;
  };
  // A 4 MiB limit passes exactly 4 MiB, so only bytes beyond the limit are refused; likewise 11
  // entries pass a limit of 11. A refused archive leaves zero files.
  const Case cases[] = {
      {"4 MiB of zeros, 1 MiB allowed", "bomb.zip", {10, kMiB}, kZipTooLarge, 0},
      {"4 MiB of zeros, 4 MiB allowed", "bomb.zip", {10, 4 * kMiB}, kZipOk, 1},
      {"4 MiB of zeros, the default limits", "bomb.zip", {}, kZipOk, 1},
      {"11 entries, 10 allowed", "many.zip", {10, kMiB}, kZipTooLarge, 0},
      {"11 entries, 11 allowed", "many.zip", {11, kMiB}, kZipOk, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Target());
    EXPECT_EQ(UnZipToDirectory(Wide(dir_ / c.archive), Wide(Target()), c.limits), c.result);
    EXPECT_EQ(Tree(Target()).size(), c.files);
    ExpectNothingOutside();
  }
  std::filesystem::remove_all(Target());
  // The headers state 10 bytes and only those are read, so the CRC, taken over all 100, does not
  // match, and nothing stays in the target.
  EXPECT_EQ(Unzip("lying-size.zip"), static_cast<ZipResult>(-105));  // 10 bytes read: UNZ_CRCERROR
  EXPECT_TRUE(Tree(Target()).empty());
}

TEST_F(UnzipTest, FolderEntriesByUnixModeAndDosAttributes) {
  ASSERT_EQ(Unzip("unix-folder.zip"), kZipOk);
  ASSERT_EQ(Unzip("dos-folders.zip"), kZipOk);
  // The second archive unpacks into the same target beside the first. "d30\b.txt" lands in d30
  // because '\' separates too, and 0x30 is the folder bit plus another bit.
  EXPECT_EQ(Tree(Target()), (std::set<std::string>{"plain/", "plain/f.txt", "d10/", "d10/a.txt", "d30/", "d30/b.txt"}));
  EXPECT_EQ(Text(Target() + "/d30/b.txt"), "b");
}

TEST_F(UnzipTest, InfoZipArchivesWithAndWithoutFolderEntries) {
  ASSERT_TRUE(Sh(dir_.path(),
                 "mkdir -p src/d1/d2 src/empty && printf hi >src/d1/d2/f.txt && "
                 "cd src && zip -qr ../info.zip . && zip -qrD ../nofolders.zip ."));
  ASSERT_EQ(Unzip("info.zip"), kZipOk);
  EXPECT_EQ(Tree(Target()), (std::set<std::string>{"d1/", "d1/d2/", "d1/d2/f.txt", "empty/"}));
  EXPECT_EQ(Text(Target() + "/d1/d2/f.txt"), "hi");

  // A file's folders come from the archive's folder entries.
  std::filesystem::remove_all(Target());
  EXPECT_NE(Unzip("nofolders.zip"), kZipOk);
  EXPECT_TRUE(Tree(Target()).empty());
}

TEST_F(UnzipTest, FilesGetTheEntrysPermissionsAndTime) {
  ASSERT_EQ(Unzip("modes.zip"), kZipOk);
  struct stat st {};
  ASSERT_EQ(stat((Target() + "/run.sh").c_str(), &st), 0);
  // 0755 comes from the Unix mode. The time is the entry's DOS date read as local time, with an
  // even second because DOS times count in 2-second steps.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  tm t{};
  t.tm_year = 2020 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 6;
  t.tm_isdst = -1;
  EXPECT_EQ(st.st_mtime, mktime(&t));
  ASSERT_EQ(stat((Target() + "/ro.txt").c_str(), &st), 0);
  // 0x21 carries the DOS read-only bit, so the file gets 0444.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST_F(UnzipTest, ExistingFileIsReplaced) {
  ASSERT_TRUE(Sh(dir_.path(), "mkdir -p out/target && printf old >out/target/x"));
  ASSERT_EQ(Unzip("replace.zip"), kZipOk);
  EXPECT_EQ(Text(Target() + "/x"), "new");
}

TEST_F(UnzipTest, LinksAlreadyInTheTargetAreNotFollowed) {
  ASSERT_TRUE(Sh(dir_.path(), "mkdir -p out/target && ln -s '" + Outside() + "' out/target/link"));
  // Both the folder entry and a file entry under "link" are refused rather than followed, and
  // outside stays empty.
  EXPECT_NE(Unzip("through-link.zip"), kZipOk);
  EXPECT_NE(Unzip("file-through-link.zip"), kZipOk);
  EXPECT_TRUE(Tree(Outside()).empty());

  // An entry of the link's name replaces the link itself.
  ASSERT_EQ(Unzip("over-link.zip"), kZipOk);
  // The link itself was replaced by a plain file, while the folder it pointed to survives.
  EXPECT_FALSE(std::filesystem::is_symlink(Target() + "/link"));
  EXPECT_EQ(Text(Target() + "/link"), "plain");
  EXPECT_TRUE(std::filesystem::is_directory(Outside()));
}

TEST_F(UnzipTest, RefusedArguments) {
  const std::u16string archive = Wide(dir_ / "zero.zip");
  // An empty archive path or target, a relative target, a missing archive and a file that is no
  // zip all give the same kZipFailed.
  EXPECT_EQ(UnZipToDirectory(u"", Wide(Target())), kZipFailed);
  EXPECT_EQ(UnZipToDirectory(archive, u""), kZipFailed);
  // Not rooted: no drive, no leading slash.
  EXPECT_EQ(UnZipToDirectory(archive, u"relative\\folder"), kZipFailed);
  EXPECT_EQ(UnZipToDirectory(Wide(dir_ / "missing.zip"), Wide(Target())), kZipFailed);
  ASSERT_TRUE(testkit::WriteText(dir_ / "not-a-zip.zip", "plain text"));
  EXPECT_EQ(UnZipToDirectory(Wide(dir_ / "not-a-zip.zip"), Wide(Target())), kZipFailed);
}

// A TempRootTest, so drive paths map below root_. It has no scratch fixture, hence the archives
// are built a second time below.
class UnzipDriveTest : public TempRootTest {};

TEST_F(UnzipDriveTest, DrivePathsMapIntoTheSystemRoot) {
  ScratchDir dir;
  ASSERT_TRUE(testkit::WriteText(dir / "make.py", kMakeArchives));
  ASSERT_TRUE(Sh(dir.path(), "python3 make.py '" + (dir / "outside") + "'"));
  ASSERT_EQ(UnZipToDirectory(Wide(dir / "dos-folders.zip"), u"C:\\Program Files\\VELK\\update"), kZipOk);
  // "C:\" maps to root_/c with the rest of the path kept, spaces included.
  EXPECT_EQ(Text(root_ + "/c/Program Files/VELK/update/d10/a.txt"), "a");
}

}  // namespace
}  // namespace tessmoor
