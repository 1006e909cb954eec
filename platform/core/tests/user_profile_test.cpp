// The calling account's profile: "C:\Users\<own name>" maps into a folder of
// the account's own (in the system root only where the root and the folders
// on the way are the account's), another account's profile is refused, and
// a profile that earlier versions left in the machine's shared "c/Users"
// moves into the account's own folder once, as far as it is the account's.
#include "temp_root.h"

#include "velk/platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// A uid other than the caller's, handed to chown to make folders and files of another account;
// only the tests that skip unless run as root use it.
constexpr uid_t kOtherAccount = 65534;

// What velk_map_path answered: the mapped path, or an empty path with the last error read right
// after the failing call.
struct Mapped {
  std::string path;  // "" when refused
  uint32_t error = 0;
};

// A return of 0 means refused. A length that does not fit the 4096-byte buffer becomes a marker
// that matches no expected path, so an overlong answer fails the comparison instead of being read
// past what was written.
Mapped map(const std::string& windows) {
  char out[4096];
  const size_t n = velk_map_path(windows.c_str(), out, sizeof out);
  if (n == 0) return {"", velk_get_last_error()};
  return {n < sizeof out ? std::string(out, n) : std::string("(too long)"), 0};
}

// One byte more than LOGIN_NAME_MAX leaves room for the terminator. velk_user_name returns the
// needed length without writing when the name does not fit, so that case gives "", which SetUp
// refuses.
std::string userName() {
  char name[LOGIN_NAME_MAX + 1];
  const size_t n = velk_user_name(name, sizeof name);
  return n < sizeof name ? std::string(name, n) : std::string();
}

// Compares the owner and the whole st_mode, so S_IFDIR | 0700 checks both that the entry is a
// folder and that its rights are exactly 0700.
struct Entry {
  uid_t owner = 0;
  mode_t mode = 0;  // type and rights; 0 when missing
  bool operator==(const Entry&) const = default;
};

// lstat, so a link shows up as a link rather than as its target; a missing entry gives the
// all-zero Entry.
Entry entryOf(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_mode};
}

// The chmod after writing sets the rights exactly, whatever the umask made the new file; a file
// that existed keeps nothing of its old rights.
void writeText(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// Reads the whole file; a file that cannot be opened gives "".
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below folder, relative to it.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // Errors end the walk through ec rather than throwing, so a missing folder lists as empty, which
  // the tests read as "nothing there". Links are listed but not followed.
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    names.insert(it->path().lexically_relative(folder).string());
  }
  return names;
}

// Runs body in a child process; its exit status (-1 when it did not exit).
int inChild(const std::function<int()>& body) {
  // The child leaves with _exit, so the parent's atexit handlers and static destructors (gtest's
  // among them) do not run twice.
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  // -1 covers a failed fork, a failed wait and a child ended by a signal.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Points XDG_DATA_HOME at a fresh 0700 "data" folder inside the test's root, so the data folder is
// taken from it, and keeps the earlier XDG_DATA_HOME and HOME to put back.
class UserProfile : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    }
    data_ = fs::path(root_) / "data";
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
    me_ = userName();
    ASSERT_FALSE(me_.empty());
  }
  void TearDown() override {
    // Unset first, so an XDG_DATA_HOME that was not set before the test is not set after it
    // either.
    unsetenv("XDG_DATA_HOME");
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    TempRootTest::TearDown();
  }

  // The shared folder where earlier profiles were left, and "velk/profile" in the data folder
  // where a profile goes when the root's folders are not the account's own.
  fs::path users() const { return fs::path(root_) / "c" / "Users"; }
  fs::path dataProfile() const { return data_ / "velk" / "profile"; }
  std::string profilePath(const std::string& rest) const { return "C:\\Users\\" + me_ + rest; }

  // c and c/Users as velk-setup makes them on an installed machine.
  void shareUsers() const {
    // mkdir's mode is cut by the umask and cannot be relied on for the sticky bit, hence the
    // chmod. "c/Users" ends up 01777: sticky, so the profile is placed in the data folder instead.
    for (const auto& [folder, mode] : {std::pair{fs::path(root_) / "c", 0755}, {users(), 01777}}) {
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
      ASSERT_EQ(chmod(folder.c_str(), static_cast<mode_t>(mode)), 0);
    }
  }

  fs::path data_;
  std::string me_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The root made by mkdtemp is the caller's and 0700, so here the profile goes to "c/Users/<name>"
// in the root. The drive, the separators and the letter case of "Users" and of the name may vary;
// a name with extra letters, "Public" or "Users" alone is refused.
TEST_F(UserProfile, OnlyTheCallersOwnProfileIsMapped) {
  const std::string own = (users() / me_).string();
  std::string upper = me_;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  struct Case {
    std::string windows;
    std::string mapped;  // "": refused with ACCESS_DENIED
  };
  const Case cases[] = {
      {profilePath("\\AppData\\Roaming"), own + "/AppData/Roaming"},
      {profilePath(""), own},
      {"c:/users/" + upper + "/AppData", own + "/AppData"},
      {"C:\\\\Users\\\\" + me_ + "\\x", own + "/x"},
      {"C:\\Users\\" + me_ + "x\\AppData", ""},
      {"C:\\Users\\somebody-else\\AppData\\Roaming", ""},
      {"C:\\USERS\\somebody-else", ""},
      {"C:\\\\Users\\\\somebody-else\\x", ""},
      {"C:\\Users\\Public\\x", ""},
      {"C:\\Users", ""},
      {"C:\\Users\\", ""},
      // Other drives and folders are not profiles.
      {"D:\\Users\\somebody-else", root_ + "/d/Users/somebody-else"},
      {"C:\\Usersx\\a", root_ + "/c/Usersx/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    const Mapped got = map(c.windows);
    EXPECT_EQ(got.path, c.mapped);
    if (c.mapped.empty()) {
      EXPECT_EQ(got.error, uint32_t{VELK_ERROR_ACCESS_DENIED});
    }
  }
  // In a system root of the user's own the profile is there, the user's alone.
  EXPECT_EQ(entryOf(own), (Entry{geteuid(), S_IFDIR | 0700}));
  EXPECT_FALSE(fs::exists(users() / "somebody-else"));
  EXPECT_FALSE(fs::exists(data_ / "velk"));
}

// The rule is applied to the path once normalised: "." components, either
// separator, repeated separators and any letter case spell no other
// account's profile into reach; ".." is refused wherever it stands.
TEST_F(UserProfile, NoSpellingOfAnotherAccountsProfileIsMapped) {
  const std::string own = (users() / me_).string();
  struct Case {
    std::string windows;
    std::string mapped;  // "": refused with `error`
    uint32_t error = 0;
  };
  // Kept as uint32_t so they compare with Mapped::error without sign or width mismatch.
  const uint32_t denied = VELK_ERROR_ACCESS_DENIED;
  const uint32_t invalid = VELK_ERROR_INVALID_PARAMETER;
  const Case cases[] = {
      {"C:\\.\\Users\\somebody-else\\AppData", "", denied},
      {"C:\\Users\\.\\somebody-else", "", denied},
      {"C:/./Users/./somebody-else/AppData", "", denied},
      {"c:\\.\\uSERS\\SOMEBODY-ELSE\\x", "", denied},
      {"C:\\\\.\\\\Users//\\somebody-else", "", denied},
      {"C:\\.\\.\\Users", "", denied},
      {"C:\\.\\Users\\.", "", denied},
      {"C:\\Users\\x\\..\\somebody-else", "", invalid},
      {"C:\\Users\\" + me_ + "\\..\\somebody-else", "", invalid},
      {"C:\\.\\Users\\..\\Users\\somebody-else", "", invalid},
      // The caller's own, however spelt, maps to the profile itself.
      {"C:\\.\\Users\\" + me_ + "\\.\\AppData", own + "/AppData"},
      {"C:/Users/./" + me_ + "//AppData/./Roaming/", own + "/AppData/Roaming/"},
      {"C:\\Users\\" + me_ + "\\.", own},
      // Elsewhere "." components go too.
      {"C:\\.\\kivlog\\.\\x.log", root_ + "/c/kivlog/x.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    const Mapped got = map(c.windows);
    EXPECT_EQ(got.path, c.mapped);
    if (c.mapped.empty()) {
      EXPECT_EQ(got.error, c.error);
    }
  }
  EXPECT_FALSE(fs::exists(users() / "somebody-else"));
}

// Each case starts from a root owned by the caller with no "c", no "elsewhere" and no "velk"
// folder, builds what it describes, and checks where the profile lands. Links and folders not the
// account's are refused with ACCESS_DENIED and nothing is made through them.
TEST_F(UserProfile, LivesInAFolderOfTheAccountsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of another account need root to make";
  enum Where { kInRoot, kInDataFolder, kRefused };
  const fs::path c = fs::path(root_) / "c";
  const fs::path elsewhere = fs::path(root_) / "elsewhere";
  // chown gives the folder to owner as both user and group; mkdir's mode alone would be cut by the
  // umask, so chmod sets it.
  const auto folder = [](const fs::path& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> prepare;
    Where where;
  };
  const Case cases[] = {
      {"a system root of the user's own", [] {}, kInRoot},
      {"the machine's shared folder, as velk-setup makes it", [&] { shareUsers(); }, kInDataFolder},
      {"a system root of another account",
       [&] { ASSERT_EQ(chown(root_.c_str(), kOtherAccount, kOtherAccount), 0); }, kInDataFolder},
      {"a folder open to all without the sticky bit",
       [&] {
         folder(c, 0755, 0);
         folder(users(), 0777, 0);
       },
       kRefused},
      {"a folder of another account",
       [&] {
         folder(c, 0755, 0);
         folder(users(), 0755, kOtherAccount);
       },
       kRefused},
      {"another account's profile folder",
       [&] {
         folder(c, 0755, 0);
         folder(users(), 0755, 0);
         folder(users() / me_, 0700, kOtherAccount);
       },
       kRefused},
      {"a link in place of the profile",
       [&] {
         folder(c, 0755, 0);
         folder(users(), 0755, 0);
         folder(elsewhere, 0700, 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), (users() / me_).c_str()), 0);
       },
       kRefused},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // One case hands the root to another account, so its owner is set back before the next case
    // runs.
    ASSERT_EQ(chown(root_.c_str(), geteuid(), getegid()), 0);
    for (const fs::path& p : {c, elsewhere, data_ / "velk"}) fs::remove_all(p);
    k.prepare();
    // A failed ASSERT inside the prepare lambda returns only from the lambda; this stops the test
    // there.
    if (HasFatalFailure()) return;

    const Mapped got = map(profilePath("\\AppData"));
    switch (k.where) {
      case kInRoot:
        EXPECT_EQ(got.path, (users() / me_ / "AppData").string());
        EXPECT_FALSE(fs::exists(data_ / "velk"));
        break;
      case kInDataFolder:
        EXPECT_EQ(got.path, (dataProfile() / "AppData").string());
        EXPECT_EQ(entryOf(dataProfile()), (Entry{geteuid(), S_IFDIR | 0700}));
        EXPECT_FALSE(fs::exists(users() / me_));
        break;
      case kRefused:
        EXPECT_EQ(got.path, "");
        EXPECT_EQ(got.error, uint32_t{VELK_ERROR_ACCESS_DENIED});
        EXPECT_FALSE(fs::exists(data_ / "velk"));
        // Empty: nothing was made through the link into the folder it points to.
        EXPECT_TRUE(listing(elsewhere).empty());
        break;
    }
  }
}

// HOME is set but not absolute, so it is not taken and the account home is not looked up either;
// with XDG_DATA_HOME unset there is no data folder, and the shared "c/Users" sends the profile
// there, giving PATH_NOT_FOUND.
TEST_F(UserProfile, WithoutADataFolderThereIsNoProfile) {
  shareUsers();
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "relative/home", 1);  // not an absolute folder of the user's: no data folder
  const Mapped got = map(profilePath("\\AppData"));
  EXPECT_EQ(got.path, "");
  EXPECT_EQ(got.error, uint32_t{VELK_ERROR_PATH_NOT_FOUND});
  EXPECT_FALSE(fs::exists(users() / me_));
}

// Leaves an earlier profile in the shared "c/Users/<name>": a key file, and a log whose
// modification time is set back to kLogTime.
class EarlierProfile : public UserProfile {
 protected:
  void SetUp() override {
    UserProfile::SetUp();
    if (HasFatalFailure()) return;
    shareUsers();
    earlier_ = users() / me_;
    fs::create_directories(earlier_ / "AppData/Roaming/Microsoft/Crypto/RSA");
    fs::create_directories(earlier_ / "AppData/Roaming/VELK/Logs");
    // create_directories leaves the rights to the umask; 0755 makes them known, and expectMoved
    // checks that AppData keeps it.
    for (const fs::path& p : {earlier_, earlier_ / "AppData"}) chmod(p.c_str(), 0755);
    writeText(earlier_ / kKey, "private key bytes");
    writeText(earlier_ / kLog, "an old log", 0600);
    // Kept as it was, so that the log's retention still sees its age.
    const struct timespec times[2] = {{kLogTime, 0}, {kLogTime, 0}};
    // Sets both the access and the modification time to kLogTime.
    utimensat(AT_FDCWD, (earlier_ / kLog).c_str(), times, 0);
  }

  // What every moved profile holds.
  void expectMoved(const fs::path& profile) const {
    EXPECT_EQ(readText(profile / kKey), "private key bytes");
    EXPECT_EQ(entryOf(profile / kKey), (Entry{geteuid(), S_IFREG | 0600}));
    struct stat st {};
    ASSERT_EQ(stat((profile / kLog).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, kLogTime);
    EXPECT_EQ(entryOf(profile / "AppData"), (Entry{geteuid(), S_IFDIR | 0755}));
  }

  static constexpr const char* kKey = "AppData/Roaming/Microsoft/Crypto/RSA/0a1b.key";
  static constexpr const char* kLog = "AppData/Roaming/VELK/Logs/01010000000000.log";
  static constexpr time_t kLogTime = 1600000000;
  fs::path earlier_;
};

// The second call finds "velk/profile" already there and returns it without looking at the shared
// folder again, so "later" is not moved.
TEST_F(EarlierProfile, MovesIntoTheAccountsOwnFolderOnce) {
  const Mapped got = map(profilePath("\\AppData\\Roaming"));
  ASSERT_EQ(got.path, (dataProfile() / "AppData/Roaming").string());
  expectMoved(dataProfile());
  EXPECT_FALSE(fs::exists(earlier_));
  EXPECT_FALSE(fs::exists(data_ / "velk" / ".profile-new"));

  // Once: a profile that turns up later in the shared folder stays there.
  fs::create_directories(earlier_);
  writeText(earlier_ / "later", "x");
  EXPECT_EQ(map(profilePath("")).path, dataProfile().string());
  EXPECT_TRUE(fs::exists(earlier_ / "later"));
  EXPECT_FALSE(fs::exists(dataProfile() / "later"));
}

// Runs as root to plant entries another account could have left: a link, a file of another
// account, a file writable by all, a second hard link to a file outside, and a folder open to all.
// None is moved; each stays where it was, and the file outside keeps its text.
TEST_F(EarlierProfile, WhatIsNotTheAccountsOwnStaysUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's files need root to make";
  const fs::path outside = fs::path(root_) / "outside";
  fs::create_directories(outside);
  writeText(outside / "target", "not the profile's");
  // Things another account could have put or pointed there.
  ASSERT_EQ(symlink(outside.c_str(), (earlier_ / "AppData/linked").c_str()), 0);
  writeText(earlier_ / "AppData/theirs", "another account's file");
  ASSERT_EQ(chown((earlier_ / "AppData/theirs").c_str(), kOtherAccount, kOtherAccount), 0);
  writeText(earlier_ / "AppData/writable", "writable by all", 0666);
  ASSERT_EQ(link((outside / "target").c_str(), (earlier_ / "AppData/second-name").c_str()), 0);
  fs::create_directories(earlier_ / "AppData/open/inside");
  ASSERT_EQ(chmod((earlier_ / "AppData/open").c_str(), 0777), 0);
  writeText(earlier_ / "AppData/open/inside/file", "x");
  const std::set<std::string> stays = {"AppData",          "AppData/linked",       "AppData/theirs",
                                       "AppData/writable", "AppData/second-name",  "AppData/open",
                                       "AppData/open/inside", "AppData/open/inside/file"};

  ASSERT_NE(map(profilePath("")).path, "");
  expectMoved(dataProfile());
  EXPECT_EQ(listing(earlier_), stays);
  for (const char* name : {"linked", "theirs", "writable", "second-name", "open"}) {
    EXPECT_FALSE(fs::exists(dataProfile() / "AppData" / name)) << name;
  }
  EXPECT_EQ(readText(outside / "target"), "not the profile's");
}

// When the earlier profile folder itself is another account's, open to all, or a link, the mapping
// still succeeds with an empty new profile and leaves the earlier folder's listing as it was.
TEST_F(EarlierProfile, AFolderNotTheAccountsOwnIsNotMovedAtAll) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's folder needs root to make";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const fs::path elsewhere = fs::path(root_) / "elsewhere";
  const Case cases[] = {
      {"made first by another account",
       [&] { ASSERT_EQ(chown(earlier_.c_str(), kOtherAccount, kOtherAccount), 0); }},
      {"open to all", [&] { ASSERT_EQ(chmod(earlier_.c_str(), 0777), 0); }},
      {"a link to the user's files",
       [&] {
         fs::rename(earlier_, elsewhere);
         ASSERT_EQ(symlink(elsewhere.c_str(), earlier_.c_str()), 0);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Removing "velk" makes each case build its profile afresh.
    fs::remove_all(data_ / "velk");
    k.make();
    if (HasFatalFailure()) return;
    const std::set<std::string> before = listing(earlier_);
    ASSERT_NE(map(profilePath("")).path, "");
    EXPECT_TRUE(listing(dataProfile()).empty());
    EXPECT_EQ(listing(earlier_), before);
    // Back as it was for the next case.
    if (fs::is_symlink(earlier_)) {
      fs::remove(earlier_);
      fs::rename(elsewhere, earlier_);
    }
    ASSERT_EQ(chown(earlier_.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(earlier_.c_str(), 0755), 0);
  }
}

// A staging folder left behind, with the key already in it, is taken as it stands; the rest is
// moved in and the staging folder renamed into place.
TEST_F(EarlierProfile, AMoveCutShortIsFinishedByTheNext) {
  // A run that ended after moving the key into the staging folder.
  const fs::path staging = data_ / "velk" / ".profile-new";
  fs::create_directories(staging / "AppData/Roaming/Microsoft/Crypto/RSA");
  // Set explicitly: "velk" must be writable by nobody else and the staging folder closed to
  // everybody else, or the check on it would refuse them.
  ASSERT_EQ(chmod((data_ / "velk").c_str(), 0700), 0);
  ASSERT_EQ(chmod(staging.c_str(), 0700), 0);
  fs::rename(earlier_ / kKey, staging / kKey);

  ASSERT_EQ(map(profilePath("")).path, dataProfile().string());
  expectMoved(dataProfile());
  EXPECT_FALSE(fs::exists(earlier_));
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(EarlierProfile, IsCopiedToAnotherFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root to mount";
  // In a mount namespace of its own, the data folder on a tmpfs: renames
  // across to it fail, so every file is copied.
  const int status = inChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", data_.c_str(), "tmpfs", 0, "mode=0700") != 0) {
      // A different exit code for each step that fails tells the parent which one it was.
      return 10;
    }
    if (map(profilePath("")).path != dataProfile().string()) return 11;
    expectMoved(dataProfile());
    // Failed EXPECTs in the child are invisible to the parent, so they are turned into an exit
    // code.
    if (HasFailure()) return 12;
    return fs::exists(earlier_) ? 13 : 0;
  });
  EXPECT_EQ(status, 0);
}

// Six processes map the profile at once; with twenty extra files the move takes long enough to
// overlap. Each must see the key and the last file the moment it gets the path, which the lock
// around the making and the rename of the filled staging folder give.
TEST_F(EarlierProfile, ProcessesMakingItTogetherAllSeeItWhole) {
  for (int i = 0; i < 20; ++i) writeText(earlier_ / ("AppData/file" + std::to_string(i)), "x");
  std::vector<pid_t> children;
  for (int i = 0; i < 6; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const Mapped got = map(profilePath(""));
      _exit(got.path == dataProfile().string() && fs::exists(dataProfile() / kKey) &&
                    fs::exists(dataProfile() / "AppData/file19")
                ? 0
                : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // Each child is waited for, so none is left behind when the test ends.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  expectMoved(dataProfile());
}

}  // namespace
