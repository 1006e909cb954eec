// The software token's writes through libhalvex.so, each program a probe
// process: what one program makes after an initialisation (its own or
// another program's) is kept; a program killed at any file step of an
// initialisation or an object write leaves the whole old token or the
// whole new one, and the next writer removes what it left; a failed rename
// is answered as what the token then is; no write needs a hard link; and
// two initialisations at once are ordered, the second checked against the
// first's SO PIN.
#include "login.h"
#include "machine_value.h"
#include "peer_program.h"
#include "program_run.h"
#include "testkit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvextest;
namespace fs = std::filesystem;

constexpr char kMachineUserPin[] = "1234";

class SoftTokenWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "HKLM is writable by root only";
    // The machine's user PIN, as the outside-client harness sets it; no
    // machine SO PIN.
    ASSERT_TRUE(setMachineText(halvex::kSettingsKey, halvex::kSoftUserPinValue,
                               halvex::makeSoftPinSetting(
                                   std::span(reinterpret_cast<const uint8_t*>(kMachineUserPin), 4),
                                   1000)));
  }

  fs::path folder() const { return sim_.root() / "c" / "halvex"; }

  // The steps carried out by a probe program with `env` added; its output.
  std::string probe(std::vector<std::string> steps, std::vector<std::string> env = {}) const {
    std::vector<std::string> words = {"env"};
    words.insert(words.end(), env.begin(), env.end());
    words.push_back(SOFT_TOKEN_PROBE);
    words.push_back(HALVEX_LIBRARY);
    words.insert(words.end(), steps.begin(), steps.end());
    return velktest::runProgram(std::move(words), (sim_.root() / "probe-output").string()).output;
  }

  // The names in the token's folder, but its error log.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(folder())) {
      if (e.path().filename() != "HalvexError.log") found.insert(e.path().filename());
    }
    return found;
  }
  static std::set<std::string> tokenFiles() {
    return {"tokenobj.db", "tokenobj.db.lock", "tokenpin.db"};
  }

  std::pair<std::string, std::string> atOnce(const char* commandA, const char* commandB) const;

  tokensim::testkit::SimFolder sim_;
};

// One program initialises the token, sets the user PIN and makes an object
// equal to one the initialisation destroyed: the object is there, for this
// program and the next, also when it is made right after the initialisation.
TEST_F(SoftTokenWrites, AnObjectMadeRightAfterTheInitIsKept) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string output;
  };
  const Case cases[] = {
      {"after the new user PIN's login",
       {"init-token", "SO", "New", "login-so", "SO", "init-pin", "2468", "logout", "login-user",
        "2468", "create", "same", "check", "count"},
       "init-token: 0x0\nlogin: 0x0\ninit-pin: 0x0\nlogout: 0x0\nlogin: 0x0\ncreate: 0x0\n"
       "check: 0x0\ncount: 1\n"},
      {"right after the init",
       {"init-token", "SO", "New", "create", "same", "check", "count"},
       "init-token: 0x0\ncreate: 0x0\ncheck: 0x0\ncount: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    ASSERT_EQ(probe({"login-user", kMachineUserPin, "create", "same", "count"}),
              "login: 0x0\ncreate: 0x0\ncount: 1\n");
    EXPECT_EQ(probe(c.steps), c.output);
    EXPECT_EQ(probe({"count"}), "count: 1\n");
  }
}

// Another program's object made after an initialisation stays, whichever
// program initialised: the initialising one writes after it, and so does
// one that read the store before it, once on a session of the new token
// (its session of the old one ended with it).
TEST_F(SoftTokenWrites, AnotherProgramsObjectMadeAfterAnInitIsKept) {
  const std::vector<std::string> peer = {SOFT_TOKEN_PROBE, HALVEX_LIBRARY};
  ASSERT_EQ(probe({"login-user", kMachineUserPin, "create", "X", "create", "Y"}),
            "login: 0x0\ncreate: 0x0\ncreate: 0x0\n");
  {
    SCOPED_TRACE("the initialising program writes next");
    PeerProgram a(peer);
    ASSERT_EQ(a("init-token SO New"), "init-token: 0x0");
    ASSERT_EQ(a("login-so SO"), "login: 0x0");
    ASSERT_EQ(a("init-pin 2468"), "init-pin: 0x0");
    ASSERT_EQ(a("logout"), "logout: 0x0");
    EXPECT_EQ(probe({"login-user", "2468", "create", "X", "count"}),
              "login: 0x0\ncreate: 0x0\ncount: 1\n");
    EXPECT_EQ(a("login-user 2468"), "login: 0x0");
    EXPECT_EQ(a("create Z"), "create: 0x0");
    EXPECT_EQ(a("count"), "count: 2");
    EXPECT_EQ(probe({"count"}), "count: 2\n");
  }
  {
    SCOPED_TRACE("a program that read the store before the init writes next");
    PeerProgram a(peer);
    ASSERT_EQ(a("count"), "count: 2");
    EXPECT_EQ(probe({"init-token", "SO", "Newer", "login-so", "SO", "init-pin", "1357", "logout",
                     "login-user", "1357", "create", "X"}),
              "init-token: 0x0\nlogin: 0x0\ninit-pin: 0x0\nlogout: 0x0\nlogin: 0x0\ncreate: 0x0\n");
    EXPECT_EQ(a("login-user 1357"), "login: 0x32");
    EXPECT_EQ(a("close"), "close: 0xb3");
    EXPECT_EQ(a("login-user 1357"), "login: 0x0");
    EXPECT_EQ(a("create W"), "create: 0x0");
    // The other's X and this one's W; none of the objects the init destroyed.
    EXPECT_EQ(a("count"), "count: 2");
    EXPECT_EQ(probe({"count"}), "count: 2\n");
  }
}

// The token as the next program sees it after an initialisation from the
// token `Start` describes to the label "After" with the SO PIN "SO".
struct Start {
  const char* name;
  std::vector<std::string> setup;  // makes the token, with one object
  std::string info;                // its info line
  std::string userPin;
  bool records;  // the old token has a records file of its own
};

const Start kStarts[] = {
    {"a token of this version",
     {"init-token", "SO", "Before", "login-so", "SO", "init-pin", "2468", "logout", "login-user",
      "2468", "create", "kept"},
     "info: label=Before user-pin=1\n", "2468", true},
    {"a token of an earlier version (the machine's user PIN, no records, no SO PIN)",
     {"login-user", kMachineUserPin, "create", "kept"}, "info: label=KivSoftToken user-pin=1\n",
     kMachineUserPin, false},
};

class SoftTokenInits : public SoftTokenWrites {
 protected:
  enum class Seen { oldToken, newToken, neither };

  void prepare(const Start& start) {
    fs::remove_all(folder());
    probe(start.setup);
    ASSERT_EQ(probe({"info", "count"}), start.info + "count: 1\n");
  }

  // Which token the next program sees, checked whole: the old one (its
  // label, user PIN and object) or the new one (its label, no user PIN
  // until the SO sets one (CKR_USER_PIN_NOT_INITIALIZED), no object). Each
  // view ends with a write.
  Seen seen(const Start& start) {
    const std::string info = probe({"info"});
    if (info == start.info) {
      EXPECT_EQ(probe({"login-user", start.userPin, "count", "create", "next"}),
                "login: 0x0\ncount: 1\ncreate: 0x0\n");
      return Seen::oldToken;
    }
    if (info != "info: label=After user-pin=0\n") {
      ADD_FAILURE() << info;
      return Seen::neither;
    }
    const std::string view =
        probe({"login-user", start.userPin, "login-so", "SO", "init-pin", "1111", "logout",
               "login-user", "1111", "count", "create", "next"});
    if (view != "login: 0x102\nlogin: 0x0\ninit-pin: 0x0\nlogout: 0x0\nlogin: 0x0\ncount: 0\n"
                "create: 0x0\n") {
      ADD_FAILURE() << "the new token's label with the old token's PINs or objects:\n" << view;
      return Seen::neither;
    }
    return Seen::newToken;
  }

  // The token's files once the next program has written: the store, its
  // lock and the records (none while an earlier version's token is kept).
  std::set<std::string> filesAfter(const Start& start, Seen view) const {
    std::set<std::string> files = tokenFiles();
    if (view == Seen::oldToken && !start.records) files.erase("tokenpin.db");
    return files;
  }
};

// A program killed right after any file step of C_InitToken: the next
// program sees the whole old token or the whole new one, and once it has
// written, nothing the killed one left is in the folder.
TEST_F(SoftTokenInits, AnInitKilledAtAnyStepLeavesOneWholeToken) {
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    for (int step = 1;; ++step) {
      SCOPED_TRACE("killed after file step " + std::to_string(step));
      ASSERT_LE(step, 30) << "the init never got through";
      ASSERT_NO_FATAL_FAILURE(prepare(start));
      const std::string output =
          probe({"kill-after", std::to_string(step), "init-token", "SO", "After"});
      const bool through = output.find("init-token: 0x0\n") != std::string::npos;
      const Seen view = seen(start);
      EXPECT_NE(view, Seen::neither);
      if (through) {
        EXPECT_EQ(view, Seen::newToken);
      }
      EXPECT_EQ(names(), filesAfter(start, view));
      if (through) break;
    }
  }
}

// A program killed right after any file step of an object write: the next
// program finds the store before or after the write, and once it has
// written, nothing the killed one left is in the folder.
TEST_F(SoftTokenInits, AnObjectWriteKilledAtAnyStepLeavesNoCopies) {
  const Start& start = kStarts[0];
  for (int step = 1;; ++step) {
    SCOPED_TRACE("killed after file step " + std::to_string(step));
    ASSERT_LE(step, 30) << "the write never got through";
    ASSERT_NO_FATAL_FAILURE(prepare(start));
    const std::string output = probe(
        {"login-user", start.userPin, "kill-after", std::to_string(step), "create", "more"});
    const bool through = output.find("create: 0x0\n") != std::string::npos;
    const std::string after = probe({"login-user", start.userPin, "count", "create", "next"});
    if (through) {
      EXPECT_EQ(after, "login: 0x0\ncount: 2\ncreate: 0x0\n");
    } else {
      EXPECT_TRUE(after == "login: 0x0\ncount: 1\ncreate: 0x0\n" ||
                  after == "login: 0x0\ncount: 2\ncreate: 0x0\n")
          << after;
    }
    EXPECT_EQ(names(), filesAfter(start, Seen::oldToken));
    if (through) break;
  }
}

// Renames that fail during C_InitToken: its answer says which token there
// is, the old one (a failure) or the new one (CKR_OK), whatever failed.
TEST_F(SoftTokenInits, AnInitsAnswerSaysWhichTokenThereIs) {
  struct Case {
    const char* fault;
    bool initialised[std::size(kStarts)];
  };
  const Case cases[] = {
      // The PIN records are the decisive step: the old token stays whole.
      {"tokenpin.db", {false, false}},
      // This version's store is only cleaned up after them: the new token
      // is there. An earlier version's store is first marked as the old
      // token's, and that failing fails the init.
      {"tokenobj.db", {true, false}},
      // Both the store's renames and a second one of the records fail.
      {"tokenobj.db,tokenpin.db@2", {true, false}},
  };
  for (size_t s = 0; s < std::size(kStarts); ++s) {
    const Start& start = kStarts[s];
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(start.name) + ", renames failing onto " + c.fault);
      ASSERT_NO_FATAL_FAILURE(prepare(start));
      const std::string output = probe({"init-token", "SO", "After"},
                                       {std::string("SOFT_PROBE_RENAME_FAULT=") + c.fault});
      EXPECT_EQ(output, c.initialised[s] ? "init-token: 0x0\n" : "init-token: 0x6\n");
      const Seen view = seen(start);
      EXPECT_EQ(view, output == "init-token: 0x0\n" ? Seen::newToken : Seen::oldToken);
      EXPECT_EQ(names(), filesAfter(start, view));
    }
  }
}

// Where no hard link can be made (a file system without them), every write
// of the software token still works.
TEST_F(SoftTokenWrites, WritesNeedNoHardLinks) {
  const std::vector<std::string> noLinks = {"SOFT_PROBE_LINK_FAULT=1"};
  EXPECT_EQ(probe({"login-user", kMachineUserPin, "create", "a", "count"}, noLinks),
            "login: 0x0\ncreate: 0x0\ncount: 1\n");
  EXPECT_EQ(probe({"init-token", "SO", "Mine", "login-so", "SO", "init-pin", "2468", "logout",
                   "login-user", "2468", "set-pin", "2468", "1357", "create", "b", "count", "info"},
                  noLinks),
            "init-token: 0x0\nlogin: 0x0\ninit-pin: 0x0\nlogout: 0x0\nlogin: 0x0\nset-pin: 0x0\n"
            "create: 0x0\ncount: 1\ninfo: label=Mine user-pin=1\n");
  EXPECT_EQ(probe({"login-user", "1357", "count"}), "login: 0x0\ncount: 1\n");
  EXPECT_EQ(names(), tokenFiles());
}

// Files of the user's beside the store, named as the store or the records
// and a suffix of six letters or digits (as an earlier version's temporary
// files were), are the user's own: object writes, C_InitToken and
// C_InitPIN keep them whole. Only a temporary file the module itself made
// and left goes.
TEST_F(SoftTokenWrites, TheUsersOwnCopiesBesideTheStoreAreKept) {
  const std::vector<std::string> copies = {"tokenobj.db.backup", "tokenpin.db.before",
                                           "tokenobj.db.copy01", "tokenobj.db.saved1",
                                           "tokenobj.db.a1B2c3.old", "tokenpin.db.Zx9Y8w"};
  const std::vector<std::string> left = {"tokenobj.db.halvex-temp-Ab12Cd",
                                         "tokenpin.db.halvex-temp-000000"};
  struct Write {
    const char* name;
    std::vector<std::string> steps;
    std::string output;
  };
  const Write writes[] = {
      {"an object write", {"login-user", "1357", "create", "X"}, "login: 0x0\ncreate: 0x0\n"},
      {"C_InitToken", {"init-token", "SO", "Copies"}, "init-token: 0x0\n"},
      {"C_InitPIN", {"login-so", "SO", "init-pin", "2468"}, "login: 0x0\ninit-pin: 0x0\n"},
  };
  ASSERT_EQ(probe({"init-token", "SO", "Start", "login-so", "SO", "init-pin", "1357"}),
            "init-token: 0x0\nlogin: 0x0\ninit-pin: 0x0\n");
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    for (const std::string& name : copies) std::ofstream(folder() / name) << "the user's " << name;
    for (const std::string& name : left) std::ofstream(folder() / name) << "left by a writer";
    EXPECT_EQ(probe(w.steps), w.output);
    std::set<std::string> expected = tokenFiles();
    expected.insert(copies.begin(), copies.end());
    EXPECT_EQ(names(), expected);
    for (const std::string& name : copies) {
      std::ifstream in(folder() / name);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's " + name);
    }
  }
}

// The processes waiting for the flock on `file`, as the kernel lists them.
int flockWaiters(const fs::path& file) {
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return -1;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  int waiters = 0;
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) ++waiters;
  }
  return waiters;
}

// Two probe programs send `commandA` and `commandB` while this test holds
// the store lock, so that both wait for it and then go one after the other;
// their answers, A's first.
std::pair<std::string, std::string> SoftTokenWrites::atOnce(const char* commandA,
                                                            const char* commandB) const {
  const fs::path lockFile = folder() / "tokenobj.db.lock";
  const int lock = open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(lock, 0);
  EXPECT_EQ(flock(lock, LOCK_EX), 0);
  const std::vector<std::string> peer = {SOFT_TOKEN_PROBE, HALVEX_LIBRARY};
  PeerProgram a(peer);
  PeerProgram b(peer);
  a.send(commandA);
  b.send(commandB);
  // Bounded: both are waiting within seconds.
  for (int i = 0; i < 2000 && flockWaiters(lockFile) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(flockWaiters(lockFile), 2);
  close(lock);
  std::string answerA = a.answer();
  return {std::move(answerA), b.answer()};
}

// Two programs initialise a token that has no SO PIN yet, at once: the
// first's SO PIN becomes the token's, and the second, checked against it,
// is refused and changes nothing.
TEST_F(SoftTokenWrites, TwoInitsAtOnceAreOrdered) {
  ASSERT_EQ(probe({"login-user", kMachineUserPin, "create", "X"}), "login: 0x0\ncreate: 0x0\n");
  const auto [a, b] = atOnce("init-token SO-A Alpha", "init-token SO-B Beta");
  EXPECT_EQ((std::set<std::string>{a, b}),
            (std::set<std::string>{"init-token: 0x0", "init-token: 0xa0"}));
  const std::string info = probe({"info"});
  const bool alpha = info == "info: label=Alpha user-pin=0\n";
  EXPECT_TRUE(alpha || info == "info: label=Beta user-pin=0\n") << info;
  EXPECT_EQ(probe({"login-so", alpha ? "SO-A" : "SO-B", "logout", "login-so",
                   alpha ? "SO-B" : "SO-A"}),
            "login: 0x0\nlogout: 0x0\nlogin: 0xa0\n");
}

// Two programs change the user PIN from the same old PIN at once: the
// first's new PIN stands, and the second, checked against the PIN the first
// replaced, is refused.
TEST_F(SoftTokenWrites, TwoUserPinChangesAtOnceAreOrdered) {
  ASSERT_EQ(probe({"login-user", kMachineUserPin, "create", "X"}), "login: 0x0\ncreate: 0x0\n");
  const std::string changeA = std::string("set-pin ") + kMachineUserPin + " 2222";
  const std::string changeB = std::string("set-pin ") + kMachineUserPin + " 3333";
  const auto [a, b] = atOnce(changeA.c_str(), changeB.c_str());
  EXPECT_EQ((std::set<std::string>{a, b}), (std::set<std::string>{"set-pin: 0x0", "set-pin: 0xa0"}));
  const bool aWon = a == "set-pin: 0x0";
  EXPECT_EQ(probe({"login-user", aWon ? "2222" : "3333", "count", "logout", "login-user",
                   aWon ? "3333" : "2222"}),
            "login: 0x0\ncount: 1\nlogout: 0x0\nlogin: 0xa0\n");
}

}  // namespace
