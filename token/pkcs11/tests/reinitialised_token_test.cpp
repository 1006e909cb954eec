// A token that another program re-initialised, on either token (the
// software token and the emulated USB token), each program a probe process
// that loads libhalvex.so and takes its steps from the test one line at a
// time: nothing a program read from the old token reaches the new one, its
// sessions end as a removed token's do, its old handles name nothing, and
// no login carries over to the new token.
#include "halvex_test_support.h"
#include "peer_program.h"
#include "program_run.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace halvextest;

struct Token {
  const char* name;
  const char* slot;
  // Makes the token afresh with the SO PIN "SO-1", a user PIN and the public
  // objects A and K.
  std::vector<std::string> setup;
  const char* userPin;
  // A user login on the token just re-initialised, before the SO sets a
  // user PIN: the software token has none then; a USB token's
  // initialisation sets its default one, which the old PIN is not.
  const char* loginBeforeInitPin;
};

const Token kTokens[] = {
    {"the software token", "1",
     {"init-token SO-1 Old", "login-so SO-1", "init-pin 1111", "logout", "login-user 1111",
      "create A", "create K"},
     "1111", "login: 0x102"},
    {"the USB token", "2",
     {"init-token SO-1 Old", "login-so SO-1", "init-pin 1111", "logout", "login-user 1111",
      "create A", "create K"},
     "1111", "login: 0xa0"},
};

constexpr char kRemoved[] = "0x32";        // CKR_DEVICE_REMOVED
constexpr char kSessionInvalid[] = "0xb3";  // CKR_SESSION_HANDLE_INVALID

class ReinitialisedToken : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(sim_.root() / "c" / "halvex");
    sim_.insert(reader(0));
  }

  // Program P, driven step by step.
  static PeerProgram program() { return PeerProgram({SOFT_TOKEN_PROBE, HALVEX_LIBRARY}); }

  // Sends the steps to P one by one; their answers, a line each.
  static std::string run(PeerProgram& p, const std::vector<std::string>& steps) {
    std::string out;
    for (const std::string& step : steps) out += p(step) + "\n";
    return out;
  }

  // Another program that carries out `steps` on the token and ends; its
  // output.
  std::string other(const Token& token, std::vector<std::string> steps) const {
    std::vector<std::string> words = {SOFT_TOKEN_PROBE, HALVEX_LIBRARY, "slot", token.slot};
    for (const std::string& step : steps) {
      for (size_t at = 0; at < step.size();) {
        const size_t end = std::min(step.find(' ', at), step.size());
        words.push_back(step.substr(at, end - at));
        at = end + 1;
      }
    }
    const auto run = velktest::runProgram(std::move(words), (sim_.root() / "other-output").string());
    const std::string slotLine = std::string("slot: ") + token.slot + "\n";
    return run.output.starts_with(slotLine) ? run.output.substr(slotLine.size()) : run.output;
  }

  // The token made afresh, and program P logged in on it, holding the
  // objects A and K it found.
  void prepare(const Token& token, PeerProgram& p) {
    ASSERT_NO_FATAL_FAILURE(make(token));
    ASSERT_NO_FATAL_FAILURE(logIn(token, p));
  }
  // The token made afresh, its objects A and K public.
  void make(const Token& token) {
    // Every step of the setup answers CKR_OK, a line each.
    const std::string made = other(token, token.setup);
    std::string allOk;
    for (const std::string& step : token.setup) {
      allOk += step.substr(0, step.find(' ')) + ": 0x0\n";
    }
    for (const char* login : {"login-so:", "login-user:"}) {
      for (size_t at = allOk.find(login); at != std::string::npos; at = allOk.find(login)) {
        allOk.replace(at, std::string(login).size(), "login:");
      }
    }
    ASSERT_EQ(made, allOk);
  }
  // P logged in on the token, holding the objects A and K it found.
  static void logIn(const Token& token, PeerProgram& p) {
    ASSERT_EQ(run(p, {std::string("slot ") + token.slot, std::string("login-user ") + token.userPin,
                      "find A", "find K", "state"}),
              std::string("slot: ") + token.slot + "\nlogin: 0x0\nfind: 0x0\nfind: 0x0\nstate: 0x0 3\n");
  }

  // Another program re-initialises the token (no user PIN set yet on the
  // software token); with `userPin`, the SO then sets that user PIN.
  void reinitialise(const Token& token, const char* userPin = nullptr) {
    std::vector<std::string> steps = {"init-token SO-1 New"};
    std::string expected = "init-token: 0x0\n";
    if (userPin != nullptr) {
      steps.insert(steps.end(), {"login-so SO-1", std::string("init-pin ") + userPin, "logout"});
      expected += "login: 0x0\ninit-pin: 0x0\nlogout: 0x0\n";
    }
    ASSERT_EQ(other(token, steps), expected);
  }

  // The new token's public objects as a program that starts now finds them.
  std::string freshView(const Token& token) const { return other(token, {"labels"}); }
};

// Whatever program P does first after the other's initialisation, on its
// session of the old token, answers as a removed token's session does, and
// nothing of what it read reaches the new token: a fresh program finds the
// new token empty. The session then is unknown. A USB token's card is not
// asked at every call: there a write, a search or a login finds the new
// token (and the card itself has forgotten the old login), while a read of
// what the program holds is answered from it until then.
TEST_F(ReinitialisedToken, NothingReadFromTheOldTokenReachesTheNewOne) {
  struct Case {
    const char* name;
    const char* step;
    const char* userPin;  // set by the SO before P's step; none: no user PIN yet
    bool usb;             // also on the USB token
  };
  const Case cases[] = {
      {"a changed label", "relabel A A2", nullptr, true},
      {"a copy", "copy K", nullptr, true},
      {"a destroy", "destroy A", nullptr, true},
      {"a public object made", "create Y", nullptr, true},
      {"a private object made", "create-private X", nullptr, true},
      {"a private object made after the SO set the user PIN", "create-private X", "2222", true},
      {"a search after the SO set the user PIN", "find A", "2222", true},
      {"a login with the new user PIN", "login-user 2222", "2222", true},
      {"an attribute read", "read A", nullptr, false},
      {"the session's state", "state", nullptr, false},
  };
  // A program for each case, all of them logged in on the old token at
  // once, and one initialisation (followed by the SO's user PIN or not).
  for (const Token& token : kTokens) {
    for (const char* userPin : {static_cast<const char*>(nullptr), "2222"}) {
      SCOPED_TRACE(std::string(token.name) + (userPin ? ", the SO set the user PIN" : ""));
      ASSERT_NO_FATAL_FAILURE(make(token));
      std::vector<std::pair<const Case*, std::unique_ptr<PeerProgram>>> programs;
      for (const Case& c : cases) {
        if ((c.userPin == nullptr) != (userPin == nullptr)) continue;
        if (token.slot != std::string("1") && !c.usb) continue;
        programs.emplace_back(&c, std::make_unique<PeerProgram>(
                                      std::vector<std::string>{SOFT_TOKEN_PROBE, HALVEX_LIBRARY}));
        ASSERT_NO_FATAL_FAILURE(logIn(token, *programs.back().second));
      }
      ASSERT_NO_FATAL_FAILURE(reinitialise(token, userPin));
      for (auto& [c, p] : programs) {
        SCOPED_TRACE(c->name);
        const std::string first = (*p)(c->step);
        EXPECT_NE(first.find(std::string(": ") + kRemoved), std::string::npos) << first;
        EXPECT_EQ((*p)("state"), std::string("state: ") + kSessionInvalid + " 0");
        EXPECT_EQ((*p)("relabel K K2"), std::string("relabel: ") + kSessionInvalid);
      }
      EXPECT_EQ(freshView(token), "labels: \n");
    }
  }
}

// On a session P opens after the initialisation: the old token's handles
// name nothing (also after the new token holds objects), P is not logged in,
// a user login before the SO sets a user PIN answers as such a token does,
// and only the new user PIN logs in.
TEST_F(ReinitialisedToken, OldHandlesAndLoginsEndWithTheOldToken) {
  for (const Token& token : kTokens) {
    SCOPED_TRACE(token.name);
    PeerProgram p = program();
    ASSERT_NO_FATAL_FAILURE(prepare(token, p));
    ASSERT_NO_FATAL_FAILURE(reinitialise(token));
    EXPECT_EQ(p("find A"), std::string("find: ") + kRemoved);
    EXPECT_EQ(p("close"), std::string("close: ") + kSessionInvalid);
    // A new session: public, whatever the old one was.
    EXPECT_EQ(run(p, {"state", "create-private X", std::string("login-user ") + token.userPin,
                      "relabel A A2", "copy K", "destroy A", "read K"}),
              std::string("state: 0x0 2\ncreate: 0x101\n") + token.loginBeforeInitPin +
                  "\nrelabel: 0x82\ncopy: 0x82\ndestroy: 0x82\nread: 0x82\n");
    // The new token's own objects do not answer to the old handles either.
    ASSERT_EQ(other(token, {"login-so SO-1", "init-pin 2222", "logout", "login-user 2222",
                            "create N1", "create N2", "create N3"}),
              "login: 0x0\ninit-pin: 0x0\nlogout: 0x0\nlogin: 0x0\ncreate: 0x0\ncreate: 0x0\n"
              "create: 0x0\n");
    EXPECT_EQ(run(p, {"labels", "read A", "read K", "relabel K K2"}),
              "labels: N1,N2,N3\nread: 0x82\nread: 0x82\nrelabel: 0x82\n");
    EXPECT_EQ(run(p, {"create-private X", std::string("login-user ") + token.userPin,
                      "login-user 2222", "state", "create-private X"}),
              "create: 0x101\nlogin: 0xa0\nlogin: 0x0\nstate: 0x0 3\ncreate: 0x0\n");
    EXPECT_EQ(freshView(token), "labels: N1,N2,N3\n");
  }
}

}  // namespace
