// The object stores as several accounts without root use them (each step a
// program run through setpriv) on a system root prepared as an installed
// machine has it: each account's software token in its own folder, closed to
// the others, and every account able to take a USB token's store lock, in
// the lock file whichever account made it.
#include "account_root.h"
#include "store_files.h"

#include "velk/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cstring>
#include <fstream>

namespace {

using namespace halvextest;

class StoreAccounts : public AccountRoot {
 protected:
  fs::path softStore(uid_t uid) const { return ownFolder(uid) / "tokenobj.db"; }
  static fs::path usbLock(const fs::path& folder, const char* serial) {
    halvex::TOKEN_STRUCT token;
    token.tokenId = 1;
    token.serial = serial;
    std::strncpy(reinterpret_cast<char*>(token.tokenInfo.serialNumber), serial,
                 sizeof token.tokenInfo.serialNumber);
    return folder / halvex::usbLockName(token);
  }
  // A probe step; stopped after a minute, so a lock it waits for without
  // end fails the test rather than hangs it.
  Outcome probe(uid_t uid, std::vector<std::string> args) const {
    args.insert(args.begin(), {"timeout", "60", STORE_PROBE});
    return as(uid, std::move(args));
  }
};

TEST_F(StoreAccounts, EachAccountsSoftwareTokenIsItsOwnAndClosedToTheOthers) {
  const Outcome first = probe(kFirst, {"write-soft"});
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(entryOf(softStore(kFirst)), (Entry{kFirst, S_IFREG | 0600}));
  for (fs::path folder = softStore(kFirst).parent_path(); folder != home(kFirst);
       folder = folder.parent_path()) {
    EXPECT_EQ(entryOf(folder), (Entry{kFirst, S_IFDIR | 0700})) << folder;
  }
  EXPECT_EQ(probe(kFirst, {"count-soft"}).output, "1\n");

  // The second account starts with a store of its own, empty, and what it
  // writes stays its own.
  EXPECT_EQ(probe(kSecond, {"count-soft"}).output, "0\n");
  const Outcome second = probe(kSecond, {"write-soft"});
  ASSERT_EQ(second.status, 0) << second.output;
  ASSERT_EQ(probe(kSecond, {"write-soft"}).status, 0);
  EXPECT_EQ(probe(kSecond, {"count-soft"}).output, "2\n");
  EXPECT_EQ(probe(kFirst, {"count-soft"}).output, "1\n");
  EXPECT_EQ(entryOf(softStore(kSecond)), (Entry{kSecond, S_IFREG | 0600}));

  // Neither reads the other's store, and nothing of theirs is in the
  // machine's shared folder.
  EXPECT_NE(as(kSecond, {"cat", softStore(kFirst).string()}).status, 0);
  EXPECT_NE(as(kFirst, {"cat", softStore(kSecond).string()}).status, 0);
  std::vector<std::string> shared;
  for (const auto& e : fs::directory_iterator(halvex())) shared.push_back(e.path().filename());
  EXPECT_EQ(shared, std::vector<std::string>{"lock"});
  // Every file with content the accounts made is closed to everybody else.
  for (const auto& e : fs::recursive_directory_iterator(scratch_)) {
    const struct stat st = [&] {
      struct stat s {};
      lstat(e.path().c_str(), &s);
      return s;
    }();
    if ((st.st_uid == kFirst || st.st_uid == kSecond) && S_ISREG(st.st_mode) && st.st_size > 0) {
      EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
    }
  }
}

TEST_F(StoreAccounts, EveryAccountTakesTheStoreLockOfAUsbToken) {
  const fs::path lock = usbLock(lockFolder(), "TSIM-0001");
  // The first account makes the token's lock file, which any account may
  // open (it is empty: flock needs only reading).
  const Outcome first = probe(kFirst, {"lock-usb", "TSIM-0001"});
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(entryOf(lock), (Entry{kFirst, S_IFREG | 0644}));
  EXPECT_EQ(fs::file_size(lock), 0u);
  // The second account uses the first's file, leaving it as it is: it
  // takes the lock folder only shared, as a writer of another token holds
  // it here, so its lock is had (a writer that fell back to the whole
  // folder would give up after its wait).
  {
    const velk::UniqueFd otherToken(open(lockFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(flock(otherToken.get(), LOCK_SH), 0);
    const Outcome second = probe(kSecond, {"lock-usb", "TSIM-0001"});
    EXPECT_EQ(second.status, 0) << second.output;
  }
  EXPECT_EQ(entryOf(lock), (Entry{kFirst, S_IFREG | 0644}));
  // A file the second account cannot open is passed over for the folder.
  ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
  const Outcome closed = probe(kSecond, {"lock-usb", "TSIM-0001"});
  EXPECT_EQ(closed.status, 0) << closed.output;
  EXPECT_EQ(entryOf(lock), (Entry{kFirst, S_IFREG | 0600}));

  // A link one account plants at another token's lock path neither stops
  // the other nor is followed.
  const fs::path planted = usbLock(lockFolder(), "TSIM-0002");
  const fs::path target = scratch_ / "target";
  { std::ofstream(target) << "not a lock"; }
  ASSERT_EQ(as(kSecond, {"ln", "-s", target.string(), planted.string()}).status, 0);
  const Outcome past = probe(kFirst, {"lock-usb", "TSIM-0002"});
  EXPECT_EQ(past.status, 0) << past.output;
  EXPECT_EQ(entryOf(planted).owner, kSecond);
  EXPECT_TRUE(S_ISLNK(entryOf(planted).mode));
  EXPECT_EQ(entryOf(target), (Entry{0, S_IFREG | 0644}));
}

}  // namespace
