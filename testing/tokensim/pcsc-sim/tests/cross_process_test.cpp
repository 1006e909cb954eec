// Two processes share one card through its state file, and the folder lock
// keeps them apart.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>

#include "sim_test_support.h"

namespace pcscsim_test {
namespace {

// Runs `body` in a child process; its result is the child's exit status
// (0 for success, else the number of the step that failed).
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The child's own context and connection.
SCARDHANDLE childConnect() {
  SCARDCONTEXT c = 0;
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c) != SCARD_S_SUCCESS) return 0;
  if (SCardConnect(c, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol) != SCARD_S_SUCCESS) return 0;
  return card;
}

TEST_F(SimTest, HeldAnswerIsFetchedByAnotherProcess) {
  sim.insert(kReader);
  const SCARDHANDLE card = connect(context());
  sim.addFault(kReader, "answer getresponse");
  ASSERT_EQ(transmit(card, kGetRandom8).bytes, (Bytes{0x61, 0x08}));

  const int child = inChild([] {
    const SCARDHANDLE own = childConnect();
    if (own == 0) return 1;
    const Answer fetched = transmit(own, {0x00, 0xC0, 0x00, 0x00, 0x08});
    if (fetched.result != SCARD_S_SUCCESS || fetched.bytes.size() != 10 || statusWord(fetched.bytes) != 0x9000)
      return 2;
    return 0;
  });
  EXPECT_EQ(child, 0);
  // The child took the held answer: nothing is left for this process.
  EXPECT_EQ(statusWord(transmit(card, {0x00, 0xC0, 0x00, 0x00, 0x08}).bytes), 0x6985);
}

TEST_F(SimTest, ChallengeOfOneProcessAuthenticatesAnother) {
  sim.insert(kReader);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int child = inChild([&] {
    const SCARDHANDLE own = childConnect();
    if (own == 0) return 1;
    const Answer challenge = transmit(own, kGetRandom8);
    if (challenge.bytes.size() != 10) return 2;
    return ::write(pipeFds[1], challenge.bytes.data(), 8) == 8 ? 0 : 3;
  });
  ASSERT_EQ(child, 0);
  Bytes challenge(8, 0);
  ASSERT_EQ(::read(pipeFds[0], challenge.data(), 8), 8);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  const SCARDHANDLE card = connect(context());
  EXPECT_EQ(transmit(card, devAuthCommand(challenge)).bytes, (Bytes{0x90, 0x00}));
}

// Many processes one after another, each as a host library does it: the
// card encrypts the challenge under the device key set as a session key,
// and the cryptogram authenticates the device. Nobody closes the keys or
// resets the card, yet it never runs out of session keys.
TEST_F(SimTest, ManyProcessesAuthenticateTheDeviceOneAfterAnother) {
  sim.insert(kReader);
  constexpr int kProcesses = 50;
  for (int round = 0; round < kProcesses; ++round) {
    const int child = inChild([] {
      const SCARDHANDLE own = childConnect();
      if (own == 0) return 1;
      const Answer challenge = transmit(own, kGetRandom8);
      if (challenge.bytes.size() != 10 || statusWord(challenge.bytes) != 0x9000) return 2;
      Bytes import = {0x80, 0xA2, 0x00, 0x00, 0x00, 0x00, 0x10};
      import.insert(import.end(), tokensim::kDefaultDevKey.begin(), tokensim::kDefaultDevKey.end());
      import.insert(import.end(), {0x00, 0x02});
      const Answer keyId = transmit(own, import);
      if (keyId.bytes.size() != 4 || statusWord(keyId.bytes) != 0x9000) return 3;
      const Bytes keyRef = {0, 0, 0, 0, keyId.bytes[0], keyId.bytes[1]};
      // ENCRYPT INIT: KeyRef, SM4-ECB, no IV, no padding, no feedback.
      Bytes init = {0x80, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x16};
      init.insert(init.end(), keyRef.begin(), keyRef.end());
      init.insert(init.end(), {0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
      if (statusWord(transmit(own, init).bytes) != 0x9000) return 4;
      Bytes block(16, 0);
      std::copy(challenge.bytes.begin(), challenge.bytes.begin() + 8, block.begin());
      Bytes encrypt = {0x80, 0xA6, 0x00, 0x00, 0x00, 0x00, 0x16};
      encrypt.insert(encrypt.end(), keyRef.begin(), keyRef.end());
      encrypt.insert(encrypt.end(), block.begin(), block.end());
      encrypt.insert(encrypt.end(), {0x00, 0x10});
      const Answer cipher = transmit(own, encrypt);
      if (cipher.bytes.size() != 18 || statusWord(cipher.bytes) != 0x9000) return 5;
      const Bytes cryptogram(cipher.bytes.begin(), cipher.bytes.end() - 2);
      if (cryptogram != sm4Encrypt(tokensim::kDefaultDevKey, block)) return 6;
      Bytes auth = {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10};
      auth.insert(auth.end(), cryptogram.begin(), cryptogram.end());
      if (transmit(own, auth).bytes != Bytes{0x90, 0x00}) return 7;
      return SCardDisconnect(own, SCARD_LEAVE_CARD) == SCARD_S_SUCCESS ? 0 : 8;
    });
    ASSERT_EQ(child, 0) << "process " << round + 1;
  }
}

// On a card with fixed key memory, processes one after another that set
// the device key as a session key each leave it behind: the 17th finds no
// room. Processes that make the cryptogram themselves authenticate any
// number of times and leave the card with no session key.
TEST_F(SimTest, FixedKeyTableRunsOutOnlyForKeysLeftBehind) {
  tokensim::FactorySettings fixed;
  fixed.fixedKeyTable = true;
  sim.insert(kReader, fixed);
  for (int round = 0; round < 50; ++round) {
    const int child = inChild([] {
      const SCARDHANDLE own = childConnect();
      if (own == 0) return 1;
      const Answer challenge = transmit(own, kGetRandom8);
      if (challenge.bytes.size() != 10 || statusWord(challenge.bytes) != 0x9000) return 2;
      const Bytes random(challenge.bytes.begin(), challenge.bytes.end() - 2);
      if (transmit(own, devAuthCommand(random)).bytes != Bytes{0x90, 0x00}) return 3;
      return SCardDisconnect(own, SCARD_LEAVE_CARD) == SCARD_S_SUCCESS ? 0 : 4;
    });
    ASSERT_EQ(child, 0) << "process " << round + 1;
  }
  const auto card = sim.load(kReader);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->describe().find("session key "), std::string::npos);

  for (int round = 0; round <= 16; ++round) {
    const int child = inChild([] {
      const SCARDHANDLE own = childConnect();
      if (own == 0) return 1;
      Bytes import = {0x80, 0xA2, 0x00, 0x00, 0x00, 0x00, 0x10};
      import.insert(import.end(), tokensim::kDefaultDevKey.begin(), tokensim::kDefaultDevKey.end());
      import.insert(import.end(), {0x00, 0x02});
      const Answer keyId = transmit(own, import);
      SCardDisconnect(own, SCARD_LEAVE_CARD);
      return statusWord(keyId.bytes) == 0x9000 ? 0 : statusWord(keyId.bytes) == 0x6A84 ? 10 : 2;
    });
    ASSERT_EQ(child, round < 16 ? 0 : 10) << "process " << round + 1;
  }
}

TEST_F(SimTest, TransactionOfAnotherProcessHoldsTheFolder) {
  sim.insert(kReader);
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char go = 0;
    const SCARDHANDLE own = childConnect();
    const bool begun = own != 0 && SCardBeginTransaction(own) == SCARD_S_SUCCESS;
    if (::write(toParent[1], begun ? "B" : "F", 1) != 1 || ::read(toChild[0], &go, 1) != 1) ::_exit(1);
    const bool ended = begun && SCardEndTransaction(own, SCARD_LEAVE_CARD) == SCARD_S_SUCCESS;
    ::_exit(::write(toParent[1], ended ? "E" : "F", 1) == 1 ? 0 : 1);
  }
  const auto lockFree = [&] {
    const int fd = ::open((sim.dir() / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  };
  char step = 0;
  ASSERT_EQ(::read(toParent[0], &step, 1), 1);
  EXPECT_EQ(step, 'B');
  EXPECT_FALSE(lockFree());
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  ASSERT_EQ(::read(toParent[0], &step, 1), 1);
  EXPECT_EQ(step, 'E');
  EXPECT_TRUE(lockFree());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

}  // namespace
}  // namespace pcscsim_test
