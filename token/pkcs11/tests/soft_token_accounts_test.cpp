// The software token of libhalvex.so as accounts without root use it, on a
// system root laid out as on an installed machine (each step a program run
// through setpriv): each account's PINs, label and log are its own, and a
// C_InitToken that fails changes nothing.
#include "account_root.h"
#include "login.h"
#include "machine_value.h"

#include <fstream>
#include <iterator>
#include <set>

namespace {

using namespace halvextest;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a folder, but the account's error log.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename() != "HalvexError.log") names.insert(e.path().filename());
  }
  return names;
}

class SoftTokenAccounts : public AccountRoot {
 protected:
  void SetUp() override {
    AccountRoot::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The machine's user PIN, as the outside-client harness sets it; no
    // machine SO PIN.
    ASSERT_TRUE(setMachineText(halvex::kSettingsKey, halvex::kSoftUserPinValue, machineUser_));
  }

  // The steps carried out by the probe as the account; its output.
  std::vector<std::string> probeWords(uid_t uid, std::vector<std::string> steps,
                                      std::vector<std::string> env = {}) const {
    std::vector<std::string> command = {"env"};
    command.insert(command.end(), env.begin(), env.end());
    command.push_back(SOFT_TOKEN_PROBE);
    command.push_back(HALVEX_LIBRARY);
    command.insert(command.end(), steps.begin(), steps.end());
    return asWords(uid, std::move(command));
  }
  std::string probe(uid_t uid, std::vector<std::string> steps) const {
    const Outcome outcome = run(probeWords(uid, std::move(steps)));
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    return outcome.output;
  }

  const std::string machineUser_ = halvex::makeSoftPinSetting(
      std::span(reinterpret_cast<const uint8_t*>("1234"), 4), 1000);
};

TEST_F(SoftTokenAccounts, EachAccountInitialisesItsOwnTokenWithItsOwnPins) {
  // Both start with the machine's user PIN, each with objects of its own.
  for (const uid_t uid : {kFirst, kSecond}) {
    EXPECT_EQ(probe(uid, {"info", "login-user", "1234", "create", "mine", "count"}),
              "info: label=KivSoftToken user-pin=1\nlogin: 0x0\ncreate: 0x0\ncount: 1\n");
  }
  // Each initialises its token: with no SO PIN anywhere yet, the one given
  // becomes the account's own.
  EXPECT_EQ(probe(kFirst, {"init-token", "First-SO", "First's", "info", "count"}),
            "init-token: 0x0\ninfo: label=First's user-pin=0\ncount: 0\n");
  EXPECT_EQ(probe(kSecond, {"init-token", "First-SO", "Theirs", "info"}),
            "init-token: 0x0\ninfo: label=Theirs user-pin=0\n");
  EXPECT_EQ(probe(kFirst, {"init-token", "Other-SO", "x", "info"}),
            "init-token: 0xa0\ninfo: label=First's user-pin=0\n");
  // The SO sets the user PIN, which the user changes.
  EXPECT_EQ(probe(kFirst, {"login-so", "First-SO", "init-pin", "2468", "logout", "login-user",
                           "2468", "set-pin", "2468", "1357", "info"}),
            "login: 0x0\ninit-pin: 0x0\nlogout: 0x0\nlogin: 0x0\nset-pin: 0x0\n"
            "info: label=First's user-pin=1\n");
  EXPECT_EQ(probe(kFirst, {"login-user", "1234", "logout", "login-user", "1357"}),
            "login: 0xa0\nlogout: 0x101\nlogin: 0x0\n");
  // The second account's own token has no user PIN.
  EXPECT_EQ(probe(kSecond, {"login-user", "1357"}), "login: 0x102\n");

  // Every account's records are its own file, closed to the others, and the
  // machine's settings are as they were.
  for (const uid_t uid : {kFirst, kSecond}) {
    EXPECT_EQ(entryOf(ownFolder(uid) / "tokenpin.db"), (Entry{uid, S_IFREG | 0600}));
  }
  EXPECT_NE(as(kSecond, {"cat", (ownFolder(kFirst) / "tokenpin.db").string()}).status, 0);
  EXPECT_EQ(machineText(halvex::kSettingsKey, halvex::kSoftUserPinValue), machineUser_);
  EXPECT_EQ(machineText(halvex::kSettingsKey, halvex::kSoftSoPinValue), std::nullopt);
  EXPECT_EQ(machineText(halvex::kSettingsKey, halvex::kSoftLabelValue), std::nullopt);
  EXPECT_EQ(namesIn(halvex()), (std::set<std::string>{"lock"}));
}

// A C_InitToken that fails, whatever the step, leaves the store, the PIN
// records and the label as they were, and the objects in the program; one
// whose PIN records were written went through, whatever failed after them.
TEST_F(SoftTokenAccounts, AFailedInitTokenChangesNothing) {
  const fs::path folder = ownFolder(kFirst);
  ASSERT_EQ(probe(kFirst, {"init-token", "SO", "Before", "login-so", "SO", "init-pin", "2468",
                           "logout", "login-user", "2468", "create", "kept", "count"}),
            "init-token: 0x0\nlogin: 0x0\ninit-pin: 0x0\nlogout: 0x0\nlogin: 0x0\ncreate: 0x0\n"
            "count: 1\n");
  const std::string store = readFile(folder / "tokenobj.db");
  const std::string records = readFile(folder / "tokenpin.db");
  const std::set<std::string> files = namesIn(folder);
  const std::vector<std::string> steps = {"info", "init-token", "SO", "After", "info", "count"};

  struct Case {
    const char* fault;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      // The account's folder closed to writing: nothing can be staged.
      {"closed folder", probeWords(kFirst, steps)},
      // The records file a mount point: it cannot be replaced.
      {"records not replaceable",
       [&] {
         std::vector<std::string> words = {"unshare", "--mount", "--propagation", "private",
                                           "sh", "-c", "mount --bind \"$0\" \"$0\" && exec \"$@\"",
                                           (folder / "tokenpin.db").string()};
         const auto inner = probeWords(kFirst, steps);
         words.insert(words.end(), inner.begin(), inner.end());
         return words;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const bool closed = std::string_view(c.fault) == "closed folder";
    if (closed) fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const Outcome outcome = run(c.words);
    if (closed) fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(outcome.output,
              "info: label=Before user-pin=1\ninit-token: 0x6\ninfo: label=Before user-pin=1\n"
              "count: 1\n");
    EXPECT_EQ(readFile(folder / "tokenobj.db"), store);
    EXPECT_EQ(readFile(folder / "tokenpin.db"), records);
    EXPECT_EQ(namesIn(folder), files);
  }
  EXPECT_EQ(probe(kFirst, {"login-user", "2468", "count"}), "login: 0x0\ncount: 1\n");

  // The store's rename fails after the records' rename, which decided: the
  // init went through, and the old token's objects are gone with it.
  EXPECT_EQ(run(probeWords(kFirst, steps, {"SOFT_PROBE_RENAME_FAULT=tokenobj.db"})).output,
            "info: label=Before user-pin=1\ninit-token: 0x0\ninfo: label=After user-pin=0\n"
            "count: 0\n");
  EXPECT_NE(readFile(folder / "HalvexError.log").find("software token file not replaced [0x5]"),
            std::string::npos);
}

// The records are never read or written through a link, even one the
// account made to a file of its own.
TEST_F(SoftTokenAccounts, RecordsAreNeverFollowedThroughALink) {
  const fs::path folder = ownFolder(kFirst);
  ASSERT_EQ(probe(kFirst, {"init-token", "SO", "Mine"}), "init-token: 0x0\n");
  const fs::path elsewhere = home(kFirst) / "records";
  ASSERT_EQ(as(kFirst, {"mv", (folder / "tokenpin.db").string(), elsewhere.string()}).status, 0);
  ASSERT_EQ(as(kFirst, {"ln", "-s", elsewhere.string(), (folder / "tokenpin.db").string()}).status,
            0);
  const std::string before = readFile(elsewhere);
  EXPECT_EQ(probe(kFirst, {"info", "login-so", "SO", "close", "init-token", "SO", "Other"}),
            "info: label=KivSoftToken user-pin=0\nlogin: 0x30\nclose: 0x0\ninit-token: 0x6\n");
  EXPECT_EQ(readFile(elsewhere), before);
  EXPECT_TRUE(fs::is_symlink(folder / "tokenpin.db"));
}

// Every account's errors reach a log of its own, in its own folder.
TEST_F(SoftTokenAccounts, EveryAccountsErrorsReachItsOwnLog) {
  ASSERT_TRUE(setMachineText(halvex::kSettingsKey, halvex::kSoftUserPinValue, ""));
  for (const uid_t uid : {kFirst, kSecond}) {
    EXPECT_EQ(probe(uid, {"login-user", "1234"}), "login: 0x102\n");
  }
  for (const uid_t uid : {kFirst, kSecond}) {
    const fs::path log = ownFolder(uid) / "HalvexError.log";
    EXPECT_EQ(entryOf(log), (Entry{uid, S_IFREG | 0600})) << log;
    EXPECT_NE(readFile(log).find("soft token PIN not configured"), std::string::npos);
  }
  EXPECT_EQ(namesIn(halvex()), (std::set<std::string>{"lock"}));
}

}  // namespace
