// The order of an earlier profile's move to another file system: no file
// of the earlier profile goes before its copy is kept, that is before the
// copy's bytes are synced and so is each name on its way, from the copy's
// own up to the profile folder's, in its folder after it was made. A power
// cut at any point then leaves each file in one place at least.
//
// The move's own copy is built into this program, and the C library calls
// it makes to change and sync folders are stood in for here: they are
// carried out, journaled, and a rename from one folder to another answers
// EXDEV, as between two file systems, so that every file is copied.
#include "earlier_profile.h"
#include "temp_root.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Entry = std::pair<dev_t, ino_t>;

// What the stand-ins saw while on: for each file or folder the step that
// gave it its name (made or renamed to it) and the step of its last sync.
struct Journal {
  bool on = false;
  bool crossing = false;  // renames between folders answer EXDEV
  fs::path source;        // the earlier profile
  fs::path into;          // where it moves
  long step = 0;
  std::map<Entry, long> named;
  std::map<Entry, long> synced;
  std::vector<std::string> unlinked;  // source files, relative to `source`
  std::vector<std::string> unkept;    // of those, the ones gone before their copy was kept
};

Journal journal;

std::optional<Entry> entryAt(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Entry{st.st_dev, st.st_ino};
}

// The path `name` names from the folder `dir` (AT_FDCWD or a descriptor).
fs::path pathAt(int dir, const char* name) {
  if (name[0] == '/') return name;
  char link[64];
  std::snprintf(link, sizeof link, dir == AT_FDCWD ? "/proc/self/cwd" : "/proc/self/fd/%d", dir);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return fs::path(std::string(target, n > 0 ? static_cast<size_t>(n) : 0)) / name;
}

void noteNamed(int dir, const char* name) {
  if (!journal.on) return;
  if (const auto entry = entryAt(pathAt(dir, name))) journal.named[*entry] = ++journal.step;
}

long syncedAt(const std::optional<Entry>& entry) {
  const auto sync = entry ? journal.synced.find(*entry) : journal.synced.end();
  return sync == journal.synced.end() ? 0 : sync->second;
}

// A name is kept when it was there before, or its folder was synced after
// it was given.
bool nameKept(const fs::path& path) {
  const auto entry = entryAt(path);
  if (!entry) return false;
  const auto named = journal.named.find(*entry);
  return named == journal.named.end() || syncedAt(entryAt(path.parent_path())) > named->second;
}

// A file of the earlier profile is about to go: its copy's bytes and each
// name from the copy's up to the profile folder's must be kept.
void checkKept(const fs::path& sourceFile) {
  const fs::path relative = sourceFile.lexically_relative(journal.source);
  journal.unlinked.push_back(relative.string());
  const fs::path copy = journal.into / relative;
  bool kept = syncedAt(entryAt(copy)) > 0;
  for (fs::path path = copy; kept; path = path.parent_path()) {
    kept = nameKept(path);
    if (path == journal.into) break;
  }
  if (!kept) journal.unkept.push_back(relative.string());
}

}  // namespace

// The stand-ins: the calls as the kernel makes them, journaled.
extern "C" {

int fsync(int fd) {
  const int rc = static_cast<int>(::syscall(SYS_fsync, fd));
  struct stat st {};
  if (rc == 0 && journal.on && ::fstat(fd, &st) == 0) journal.synced[{st.st_dev, st.st_ino}] = ++journal.step;
  return rc;
}

int mkdirat(int dir, const char* name, mode_t mode) noexcept {
  const int rc = static_cast<int>(::syscall(SYS_mkdirat, dir, name, mode));
  if (rc == 0) noteNamed(dir, name);
  return rc;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  if (journal.on && journal.crossing && pathAt(fromDir, ".") != pathAt(toDir, ".")) {
    errno = EXDEV;
    return -1;
  }
  const int rc = static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, 0));
  if (rc == 0) noteNamed(toDir, to);
  return rc;
}

int unlinkat(int dir, const char* name, int flags) noexcept {
  if (journal.on && (flags & AT_REMOVEDIR) == 0) {
    const fs::path path = pathAt(dir, name).lexically_normal();
    const std::string text = path.string();
    const std::string source = journal.source.string() + "/";
    if (text.compare(0, source.size(), source) == 0) checkKept(path);
  }
  return static_cast<int>(::syscall(SYS_unlinkat, dir, name, flags));
}

}  // extern "C"

namespace {

class EarlierProfileOrder : public TempRootTest {
 protected:
  void TearDown() override {
    journal = Journal{};
    TempRootTest::TearDown();
  }
};

TEST_F(EarlierProfileOrder, NoFileGoesBeforeItsCopyIsKept) {
  const fs::path users = fs::path(root_) / "Users";
  const fs::path source = users / "someone";
  const std::vector<std::string> files = {"top.key", "AppData/Roaming/RSA/0a1b.key",
                                          "AppData/Roaming/RSA/0a1c.key", "AppData/Logs/old.log"};
  for (const std::string& file : files) {
    fs::create_directories((source / file).parent_path());
    std::ofstream(source / file) << file;
    fs::permissions(source / file, fs::perms::owner_read | fs::perms::owner_write);
  }
  for (const fs::path& folder : {source, source / "AppData", source / "AppData/Roaming",
                                 source / "AppData/Roaming/RSA", source / "AppData/Logs"}) {
    fs::permissions(folder, fs::perms::owner_all);
  }
  const fs::path into = fs::path(root_) / "data" / ".profile-new";
  fs::create_directories(into.parent_path());

  journal.on = true;
  journal.crossing = true;
  journal.source = source;
  journal.into = into;
  ASSERT_EQ(mkdirat(AT_FDCWD, into.c_str(), 0700), 0);  // as its maker does, journaled
  EXPECT_EQ(velk::moveEarlierProfile(users.string(), "someone", into.string(), geteuid()), 0);
  journal.on = false;

  EXPECT_EQ(journal.unlinked.size(), files.size()) << "every file was copied";
  EXPECT_TRUE(journal.unkept.empty()) << "gone before their copies were kept: " << journal.unkept.size()
                                      << ", the first " << (journal.unkept.empty() ? "" : journal.unkept[0]);
  for (const std::string& file : files) {
    std::ifstream in(into / file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file);
  }
  EXPECT_FALSE(fs::exists(source));
}

}  // namespace
