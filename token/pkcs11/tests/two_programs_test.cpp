// Several programs on one USB token, each a process of its own that loads
// libhalvex.so: one program's end of login (logout, last session closed,
// C_Finalize, an exit without it, a crash) leaves another's login working;
// the card forgets the PINs once no program holds a login, also when the
// last holder was killed (the next program to connect the token clears
// them, without waiting for a login lock another program keeps), also in
// the second of a recorded clear where file times are whole seconds; a login
// the card no longer has ends in the program too; and a
// program that ends without C_Finalize sends the card nothing more.
#include "device_layer.h"
#include "module_test_support.h"
#include "one_second.h"
#include "peer_program.h"

#include "velk/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace halvextest;

constexpr char kUserPin[] = "40620937";
constexpr char kKey[] = "peer-key";
constexpr char kOk[] = "0";
constexpr char kUserNotLoggedIn[] = "101";
// The emulated card's serial number, which names its login lock.
constexpr char kTokenSerial[] = "TSIM0000000001";

// One program: the peer executable on its own pipes, with this process's
// environment (token folder, system root, libpcsc-sim).
class Peer : public PeerProgram {
 public:
  Peer() : PeerProgram({LOGIN_PEER, HALVEX_LIBRARY}) {}

  // A program logged in on the token in slot 2.
  void startLoggedIn() {
    ASSERT_EQ((*this)("init"), kOk);
    ASSERT_EQ((*this)("open 2"), kOk);
    ASSERT_EQ((*this)(std::string("login ") + kUserPin), kOk);
  }
};

// A private-key operation on the card itself, below the module, with the
// RSA key of a container of its own (made by makeKeyBelowTheModule).
constexpr char kBelow[] = "below-the-module";

uint32_t onContainerBelow(bool make) {
  DEVHANDLE device = nullptr;
  if (const uint32_t rc = halvex::CII_Kiv_ConnectDevice(reader(0), &device); rc != 0) return rc;
  uint32_t rc = 0;
  {
    halvex::ContainerHandle container;
    const auto pin = std::span(reinterpret_cast<const uint8_t*>(kUserPin), std::strlen(kUserPin));
    if (make) rc = halvex::CII_Kiv_CheckPin(device, pin, halvex::kPinUser);
    if (rc == 0) rc = halvex::CII_Kiv_OpenContainer(device, kBelow, &container);
    if (rc == 0 && make) {
      halvex::RsaPublicKey key;
      rc = halvex::CII_Kiv_GenRSAKey(container.get(), 1024, 1, &key);
      halvex::CII_Kiv_ClearSecureState(device);
    } else if (rc == 0) {
      uint8_t data[20] = {1, 2, 3};
      uint8_t out[128];
      uint32_t length = sizeof out;
      rc = halvex::CII_Kiv_RSAPrivateEncrypt(container.get(), 1, 1024, data, out, &length, true);
    }
  }
  halvex::CII_Kiv_CloseDeviceHandle(device);
  return rc;
}

uint32_t signBelowTheModule() { return onContainerBelow(false); }

class TwoPrograms : public ModuleTest {
 protected:
  // The token initialised and its key pair made by this process, which then
  // lets the module go: the peers are the programs.
  void SetUp() override {
    ModuleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Peer maker;
    ASSERT_NO_FATAL_FAILURE(maker.startLoggedIn());
    ASSERT_EQ(maker(std::string("genrsa ") + kKey), kOk);
    ASSERT_EQ(maker("finalize"), kOk);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  }

  std::string cardVerified() { return cardVerifiedPins(sim_, reader(0)); }
};

TEST_F(TwoPrograms, OneProgramsEndOfLoginLeavesTheOthersLogin) {
  struct Case {
    const char* name;
    void (*end)(Peer&);
  };
  const Case cases[] = {
      {"logout", [](Peer& p) { EXPECT_EQ(p("logout"), kOk); }},
      {"last_session_closed", [](Peer& p) { EXPECT_EQ(p("close"), kOk); }},
      {"finalize", [](Peer& p) { EXPECT_EQ(p("finalize"), kOk); }},
      {"exit_without_finalize",
       [](Peer& p) {
         const int status = p.endWith("exit");
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
       }},
      {"crash", [](Peer& p) { p.endWith("crash"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer first;
    ASSERT_NO_FATAL_FAILURE(first.startLoggedIn());
    ASSERT_EQ(first(std::string("sign ") + kKey), kOk);
    {
      Peer second;
      ASSERT_NO_FATAL_FAILURE(second.startLoggedIn());
      ASSERT_EQ(second(std::string("sign ") + kKey), kOk);
      c.end(second);
    }
    EXPECT_EQ(cardVerified(), "VELK_APP user");
    EXPECT_EQ(first(std::string("sign ") + kKey), kOk);
    EXPECT_EQ(first("state"), "0 3");  // CKS_RW_USER_FUNCTIONS
    // The last login on the machine ends: the card forgets the PIN, also
    // when the other program crashed holding its login.
    EXPECT_EQ(first("logout"), kOk);
    EXPECT_EQ(cardVerified(), "none");
    EXPECT_EQ(first("finalize"), kOk);
  }
}

// The last program holding a login is killed: the card still has the PIN,
// until the next program connects the token and clears it, so nothing below
// the module signs with it. A login a live program holds survives that.
TEST_F(TwoPrograms, TheNextProgramClearsALoginWhoseHoldersWereKilled) {
  ASSERT_EQ(onContainerBelow(true), 0u);
  Peer first;
  ASSERT_NO_FATAL_FAILURE(first.startLoggedIn());
  {
    Peer second;
    ASSERT_NO_FATAL_FAILURE(second.startLoggedIn());
    second.endWith("crash");
    Peer opener;
    ASSERT_EQ(opener("init"), kOk);
    ASSERT_EQ(opener("open 2"), kOk);
    EXPECT_EQ(cardVerified(), "VELK_APP user");
    EXPECT_EQ(first(std::string("sign ") + kKey), kOk);
  }
  first.endWith("crash");
  EXPECT_EQ(cardVerified(), "VELK_APP user");
  EXPECT_EQ(signBelowTheModule(), 0u) << "the killed program's PIN is still verified";

  Peer next;
  ASSERT_EQ(next("init"), kOk);
  ASSERT_EQ(next("open 2"), kOk);
  EXPECT_EQ(cardVerified(), "none");
  EXPECT_EQ(signBelowTheModule(), SAR_USER_NOT_LOGGED_IN);
  // Once only: the next program's own login is left alone.
  ASSERT_EQ(next(std::string("login ") + kUserPin), kOk);
  Peer another;
  ASSERT_EQ(another("init"), kOk);
  ASSERT_EQ(another("open 2"), kOk);
  EXPECT_EQ(next(std::string("sign ") + kKey), kOk);
  EXPECT_EQ(cardVerified(), "VELK_APP user");
}

// A file system that keeps whole seconds (ctest runs this case once more on
// such file times) gives a login the hold stamp of an earlier one in its
// second: a program killed holding a login it made in the second of another
// program's login and logout (whose clear of the card was recorded) still
// leaves that login to the next program to clear.
TEST_F(TwoPrograms, ALoginKilledInTheSameSecondAsAnotherProgramsLogoutIsCleared) {
  using namespace std::chrono_literals;
  ASSERT_EQ(onContainerBelow(true), 0u);
  for (int attempt = 0; attempt < 3; ++attempt) {
    Peer first;
    Peer killed;
    for (Peer* p : {&first, &killed}) {
      ASSERT_EQ((*p)("init"), kOk);
      ASSERT_EQ((*p)("open 2"), kOk);
    }
    const time_t second = velktest::startNextSecond(20ms);
    ASSERT_EQ(first(std::string("login ") + kUserPin), kOk);
    velktest::sleepUntilInto(second, 150ms);  // past the window of fine file times
    ASSERT_EQ(first("logout"), kOk);
    ASSERT_EQ(cardVerified(), "none");
    ASSERT_EQ(killed(std::string("login ") + kUserPin), kOk);
    killed.endWith("crash");
    const bool oneSecond = velktest::currentSecond() == second;

    Peer next;
    ASSERT_EQ(next("init"), kOk);
    ASSERT_EQ(next("open 2"), kOk);
    EXPECT_EQ(cardVerified(), "none") << "the killed program's login was taken as cleared";
    EXPECT_EQ(signBelowTheModule(), SAR_USER_NOT_LOGGED_IN);
    if (oneSecond) break;  // else the steps spanned two seconds: again
  }
}

// Another program (of any account) keeps the token's login lock while a
// killed program's login is left on the card: the next program's connect
// does not wait for the lock, and the clear is left to a connect that finds
// the lock free.
TEST_F(TwoPrograms, AConnectDoesNotWaitForTheLoginLockToClearALeftLogin) {
  ASSERT_EQ(onContainerBelow(true), 0u);
  {
    Peer killed;
    ASSERT_NO_FATAL_FAILURE(killed.startLoggedIn());
    killed.endWith("crash");
  }
  ASSERT_EQ(cardVerified(), "VELK_APP user");
  velk_login_guard* kept = velk_login_lock(kTokenSerial, 0);
  ASSERT_NE(kept, nullptr);
  {
    Peer opener;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(opener("init"), kOk);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(cardVerified(), "VELK_APP user") << "cleared without the login lock";
  }
  velk_login_unlock(kept);

  Peer next;
  ASSERT_EQ(next("init"), kOk);
  EXPECT_EQ(cardVerified(), "none");
  EXPECT_EQ(signBelowTheModule(), SAR_USER_NOT_LOGGED_IN);
}

// The card lost the login (cleared by a program that keeps no count): the
// program answers CKR_USER_NOT_LOGGED_IN and its session is public again,
// and a new login works.
TEST_F(TwoPrograms, ALoginTheCardForgotEndsInTheProgram) {
  Peer program;
  ASSERT_NO_FATAL_FAILURE(program.startLoggedIn());
  ASSERT_EQ(program(std::string("sign ") + kKey), kOk);
  DEVHANDLE device = nullptr;
  ASSERT_EQ(halvex::CII_Kiv_ConnectDevice(reader(0), &device), 0u);
  EXPECT_EQ(halvex::CII_Kiv_ClearSecureState(device), 0u);
  halvex::CII_Kiv_CloseDeviceHandle(device);
  ASSERT_EQ(cardVerified(), "none");

  EXPECT_EQ(program(std::string("sign ") + kKey), kUserNotLoggedIn);
  EXPECT_EQ(program("state"), "0 2");  // CKS_RW_PUBLIC_SESSION
  EXPECT_EQ(program("logout"), kUserNotLoggedIn);
  EXPECT_EQ(program(std::string("login ") + kUserPin), kOk);
  EXPECT_EQ(program(std::string("sign ") + kKey), kOk);
}

// A program that returns from main without C_Finalize, with a container
// open for its signing session and OpenSSL cleaning up at exit, ends
// normally and sends the card nothing after its last call.
TEST_F(TwoPrograms, AProgramEndingWithoutFinalizeSendsNothingMore) {
  sim_.enableTrace(reader(0));
  Peer program;
  ASSERT_NO_FATAL_FAILURE(program.startLoggedIn());
  ASSERT_EQ(program(std::string("sign ") + kKey), kOk);
  const size_t exchanges = sim_.trace(reader(0)).size();
  ASSERT_GT(exchanges, 0u);
  const int status = program.endWith("exit");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(sim_.trace(reader(0)).size(), exchanges);
}

}  // namespace
