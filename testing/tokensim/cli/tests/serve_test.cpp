// `tokensim serve` against a stand-in for vpcd: a loopback listener that
// speaks vpcd's framing (two-byte big-endian length, then the bytes; the
// length and the body written separately, as vpcd does).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "card.h"
#include "unique_fd.h"

// posix_spawn takes the environment explicitly; passing environ gives the child the test's own.
extern char** environ;

namespace {

using tokensim::Card;
using tokensim::cli::UniqueFd;
using Bytes = std::vector<std::uint8_t>;

// A hang fails the test instead of blocking the suite.
constexpr int kGuardMs = 10000;

const Bytes kGetRandom8 = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
const Bytes kGetDevInfo = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
// Device authentication with a cryptogram of zeros: wrong for any challenge.
Bytes wrongDevAuth() {
  // Seven header bytes followed by 16 zero bytes: a 23-byte command.
  Bytes apdu = {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10};
  apdu.resize(apdu.size() + 16, 0x00);
  return apdu;
}

// Reads the last two bytes high byte first, so an answer ending 90 00 gives 0x9000; an answer
// shorter than two bytes gives 0, which no check here expects.
std::uint16_t statusWord(const Bytes& answer) {
  if (answer.size() < 2) return 0;
  return static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

// Binds loopback with port 0, so the kernel picks a free port, which getsockname then reads back;
// parallel tests do not collide.
class FakeVpcd {
 public:
  // Not listening, the port stays taken and every connect is refused.
  explicit FakeVpcd(bool listening = true)
      : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Any failed step empties the listener, so valid() is false and SetUp fails.
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listening && listen(listener_.get(), 1) != 0) ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      listener_.reset();
      return;
    }
    port_ = ntohs(addr.sin_port);
  }

  bool valid() const { return static_cast<bool>(listener_); }
  std::uint16_t port() const { return port_; }

  // Waits up to kGuardMs for tokensim to connect; TCP_NODELAY keeps the separately written header
  // and body from being held back.
  bool accept() {
    if (!readable(listener_.get())) return false;
    conn_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int on = 1;
    setsockopt(conn_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return static_cast<bool>(conn_);
  }
  void drop() { conn_.reset(); }

  // Writes header and body in two calls, so tokensim must assemble a frame that arrives in
  // separate pieces.
  bool send(const Bytes& body) {
    const std::uint8_t header[2] = {static_cast<std::uint8_t>(body.size() >> 8),
                                    static_cast<std::uint8_t>(body.size())};
    return writeAll(header, 2) && writeAll(body.data(), body.size());
  }
  std::optional<Bytes> receive() {
    std::uint8_t header[2];
    if (!readAll(header, 2)) return std::nullopt;
    // Example: header 01 33 gives a 307-byte body.
    Bytes body(static_cast<std::size_t>(header[0] << 8 | header[1]));
    if (!readAll(body.data(), body.size())) return std::nullopt;
    return body;
  }
  // One command and its answer.
  std::optional<Bytes> exchange(const Bytes& command) {
    if (!send(command)) return std::nullopt;
    return receive();
  }

 private:
  // Every wait is capped at kGuardMs, so a silent tokensim fails the read instead of hanging the
  // test.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kGuardMs) == 1;
  }
  // A partial send counts as failure; the rest is not retried.
  bool writeAll(const std::uint8_t* data, std::size_t size) {
    return ::send(conn_.get(), data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  // Loops because TCP may split a frame; recv returning 0 (peer closed) or an error fails the
  // whole read.
  bool readAll(std::uint8_t* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      if (!readable(conn_.get())) return false;
      const ssize_t n = recv(conn_.get(), data + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  UniqueFd listener_;
  UniqueFd conn_;
  std::uint16_t port_ = 0;
};

// A child process, killed and reaped if the test ends before it does.
class Child {
 public:
  // argv points into the strings of args, which live until the constructor returns, after the
  // spawn.
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv[0] is both the path run and the child's own argv[0]; on failure pid stays -1, so tests
    // check pid() > 0.
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Only a child still recorded is killed and reaped; waitExit clears pid_ after reaping, so no
  // reused pid is signalled.
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The wait status once the child has ended; nullopt if it is still running
  // when the guard runs out.
  std::optional<int> waitExit() {
    // Polls with WNOHANG every 10 ms up to kGuardMs instead of a blocking waitpid, so a hung child
    // fails the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// Exit status 0: no failure, and no sanitizer report (those change the status).
testing::AssertionResult exitedCleanly(const std::optional<int>& status) {
  if (!status) return testing::AssertionFailure() << "still running";
  if (WIFSIGNALED(*status)) {
    return testing::AssertionFailure() << "killed by signal " << WTERMSIG(*status);
  }
  // Here 1 means serve reported a failure, and 2 a usage error.
  if (WEXITSTATUS(*status) != 0) {
    return testing::AssertionFailure() << "exit status " << WEXITSTATUS(*status);
  }
  return testing::AssertionSuccess();
}

// SIGTERM by default; nullopt when kill fails, which exitedCleanly reports as still running.
std::optional<int> stop(Child& child, int signal = SIGTERM) {
  if (kill(child.pid(), signal) != 0) return std::nullopt;
  return child.waitExit();
}

class ServeTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so pattern then holds the created directory.
    char pattern[] = "/tmp/tokensim-serve-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "card.token";
    // The factory description is kept so that tests can see on disk both a state change and a
    // return to factory state.
    ASSERT_TRUE(Card::factory({}).save(file_));
    factoryDescription_ = describeFile();
    // vpcd_ is built with the fixture, before SetUp, so a failed bind is caught only here.
    ASSERT_TRUE(vpcd_.valid());
  }
  void TearDown() override {
    // Kills and reaps any tokensim still running before its token file is removed.
    child_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts `tokensim serve` on the token and takes its connection.
  void startServing() {
    // tokensim starts first; accept then waits up to kGuardMs for its connection.
    child_ = std::make_unique<Child>(std::vector<std::string>{
        VELK_BUILD_DIR "/bin/tokensim", "serve", file_.string(), "--port",
        std::to_string(vpcd_.port())});
    ASSERT_GT(child_->pid(), 0) << "cannot start tokensim";
    ASSERT_TRUE(vpcd_.accept()) << "tokensim did not connect";
  }

  // Loads the file fresh each time, so it shows what tokensim last saved.
  std::string describeFile() const {
    auto card = Card::load(file_);
    return card ? card->describe() : "(unreadable)";
  }

  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::string factoryDescription_;
  FakeVpcd vpcd_;
  std::unique_ptr<Child> child_;
};

TEST_F(ServeTest, AnswersAtrAndCommandsAsTheCardDoes) {
  // A Card loaded from the same file gets the same commands, so expected answers come from the
  // card model rather than from fixed bytes.
  auto reference = Card::load(file_);
  ASSERT_TRUE(reference);
  ASSERT_NO_FATAL_FAILURE(startServing());

  // Power-on has no answer; only the exchange that follows shows it was read.
  ASSERT_TRUE(vpcd_.send({0x01}));  // power on: no answer
  const auto atr = vpcd_.exchange({0x04});
  ASSERT_TRUE(atr);
  EXPECT_EQ(*atr, Bytes(Card::atr().begin(), Card::atr().end()));

  const auto info = vpcd_.exchange(kGetDevInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(statusWord(*info), 0x9000);
  EXPECT_EQ(*info, reference->process(kGetDevInfo));

  // A long command (length above 255) is taken whole: its answer matches, and
  // the next command is not read from its leftovers.
  Bytes longLabel = {0x80, 0x02, 0x00, 0x00, 0x00, 0x01, 0x2C};
  // A seven-byte header plus 300 'x' gives a 307-byte body, so the frame's high length byte is 1.
  longLabel.resize(longLabel.size() + 300, 'x');
  const auto refused = vpcd_.exchange(longLabel);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, reference->process(longLabel));
  // Had the long body been read short, its leftover bytes would be taken as this command and the
  // answer would differ.
  const auto again = vpcd_.exchange(kGetDevInfo);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, reference->process(kGetDevInfo));
  // stop sends SIGTERM by default.
  EXPECT_TRUE(exitedCleanly(stop(*child_)));
}

TEST_F(ServeTest, SavesTheCardBeforeAnswering) {
  ASSERT_NO_FATAL_FAILURE(startServing());

  // A failed device authentication uses up a try: persistent state.
  auto reference = Card::load(file_);
  ASSERT_TRUE(reference);
  // The served card and the reference get the same commands in the same order, so the reference
  // ends in the state the file should hold.
  for (const Bytes& apdu : {kGetRandom8, wrongDevAuth()}) {
    const auto answer = vpcd_.exchange(apdu);
    ASSERT_TRUE(answer);
    EXPECT_EQ(statusWord(*answer), statusWord(reference->process(apdu)));
  }
  // Without this check the comparison below could pass without any state change.
  EXPECT_NE(reference->describe(), factoryDescription_);
  // tokensim saves before it sends each answer, so once the answer has arrived the file must
  // already match.
  EXPECT_EQ(describeFile(), reference->describe());
  EXPECT_TRUE(exitedCleanly(stop(*child_)));
}

TEST_F(ServeTest, PowerAndResetControlBytesClearTheSession) {
  ASSERT_NO_FATAL_FAILURE(startServing());

  // Each control byte is tried in turn, starting from a state that the random command has just
  // changed.
  for (const std::uint8_t control : {0x00, 0x01, 0x02}) {
    SCOPED_TRACE(testing::Message() << "control byte " << int{control});
    const auto random = vpcd_.exchange(kGetRandom8);
    ASSERT_TRUE(random);
    EXPECT_EQ(statusWord(*random), 0x9000);
    // The challenge is session state, and it is saved.
    ASSERT_NE(describeFile(), factoryDescription_);

    ASSERT_TRUE(vpcd_.send({control}));
    // Control bytes get no answer; the ATR request after it proves it was handled.
    const auto atr = vpcd_.exchange({0x04});
    ASSERT_TRUE(atr);
    EXPECT_EQ(*atr, Bytes(Card::atr().begin(), Card::atr().end()));
    // A factory description on disk means the reset was both applied and saved.
    EXPECT_EQ(describeFile(), factoryDescription_);
  }
  EXPECT_TRUE(exitedCleanly(stop(*child_)));
}

TEST_F(ServeTest, ReconnectsAfterVpcdDropsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  const auto random = vpcd_.exchange(kGetRandom8);
  ASSERT_TRUE(random);
  ASSERT_NE(describeFile(), factoryDescription_);

  // Closing the accepted connection ends tokensim's read; it must then reset, save and connect to
  // the same listener again.
  vpcd_.drop();
  // serve saves the reset before it reconnects, so once accept succeeds the file check below
  // cannot race.
  ASSERT_TRUE(vpcd_.accept());
  // The card lost power with the connection.
  EXPECT_EQ(describeFile(), factoryDescription_);
  const auto info = vpcd_.exchange(kGetDevInfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(statusWord(*info), 0x9000);
  EXPECT_TRUE(exitedCleanly(stop(*child_)));
}

// Bit of `signal` in a /proc/PID/status signal mask line.
bool maskHas(const std::string& hexMask, int signal) {
  // Example: the mask 4002 has bits 1 and 14 set, that is signals 2 and 15, SIGINT and SIGTERM.
  return (std::stoull(hexMask, nullptr, 16) >> (signal - 1)) & 1;
}

// False when the status file cannot be read or has no such line, for example after the process has
// gone.
bool stopSignalsBlocked(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:")) {
      // Skips the seven characters of "SigBlk:" and the whitespace after them to reach the hex
      // digits.
      const std::string mask = line.substr(line.find_first_not_of(" \t", 7));
      return maskHas(mask, SIGTERM) && maskHas(mask, SIGINT);
    }
  }
  return false;
}

// Each TEST_P below runs once for every signal in the list given to INSTANTIATE_TEST_SUITE_P.
class ServeStopTest : public ServeTest, public testing::WithParamInterface<int> {};

TEST_P(ServeStopTest, StopsCleanlyWhileServing) {
  ASSERT_NO_FATAL_FAILURE(startServing());
  ASSERT_TRUE(vpcd_.exchange(kGetDevInfo));
  EXPECT_TRUE(exitedCleanly(stop(*child_, GetParam())));
}

TEST_P(ServeStopTest, StopsCleanlyWhileWaitingForVpcd) {
  // Bound but not listening, so tokensim stays in its connect retry loop.
  const FakeVpcd refusing(false);
  ASSERT_TRUE(refusing.valid());
  Child child({VELK_BUILD_DIR "/bin/tokensim", "serve", file_.string(), "--port",
               std::to_string(refusing.port())});
  ASSERT_GT(child.pid(), 0) << "cannot start tokensim";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  // A signal sent before StopSignals has blocked it would kill the child by default action and
  // fail the test for the wrong reason, so the test waits until both are blocked.
  while (!stopSignalsBlocked(child.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(stopSignalsBlocked(child.pid()));
  EXPECT_TRUE(exitedCleanly(stop(child, GetParam())));
}

// The name lambda turns each signal into a readable test name suffix.
INSTANTIATE_TEST_SUITE_P(Signals, ServeStopTest, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

}  // namespace
