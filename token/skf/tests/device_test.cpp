// The device exports against the emulated token: device information,
// label, random numbers, device authentication and the device-key change,
// presence, and the device lock across processes.
#include "token_session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

namespace {

using skftest::Bytes;
using skftest::kReader;
using skftest::Sm4Ecb;
using Key = std::array<std::uint8_t, 16>;

// SM4-CBC with padding turned off, so `in` must be a whole number of 16-byte blocks. The output
// gets one spare block and is then trimmed to what the update and final calls wrote.
Bytes Sm4Cbc(const Key& key, const Bytes& iv, const Bytes& in) {
  Bytes out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

// `a` followed by `b`.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out(a.size() + b.size());
  std::copy(a.begin(), a.end(), out.begin());
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
  return out;
}

// Fixture on the session's connected device `dev_`. Its helpers build the device-authentication
// cryptogram and count lines in the trace log.
class Device : public skftest::TokenSession {
 protected:
  // SKF_GenRandom, then the cryptogram of the challenge under `key`.
  ULONG AuthenticateWith(const Key& key) {
    // The 8-byte answer of this SKF_GenRandom serves as the challenge. It is padded with eight
    // zero bytes to one 16-byte block and encrypted with SM4-ECB under `key`.
    Bytes challenge(8);
    EXPECT_EQ(SKF_GenRandom(dev_, challenge.data(), 8), SAR_OK);
    challenge.resize(16, 0);
    Bytes cryptogram = Sm4Ecb(key, challenge);
    return SKF_DevAuth(dev_, cryptogram.data(), static_cast<ULONG>(cryptogram.size()));
  }
  // Counts the occurrences of `text` in the log. Each search resumes one byte after the previous
  // hit, so overlapping matches are counted too.
  std::size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
};

// ---- device information ------------------------------------------------------

TEST_F(Device, DevInfoCopiesTheCardRecordAndSetsTheBufferSizes) {
  std::uint32_t sw = 0;
  // A raw device-information command sent around the library, whose answer the library's result is
  // compared with; at least 2 + 222 bytes are needed for that comparison.
  const Bytes raw = Raw({0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}, sw);
  ASSERT_EQ(sw, 0x9000u);
  ASSERT_GE(raw.size(), 2u + 222u);

  DEVINFO info;
  // The 0xA5 fill marks every byte that SKF_GetDevInfo leaves alone.
  std::memset(&info, 0xA5, sizeof info);
  ASSERT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&info);
  // Everything before the buffer sizes is the card's, unchanged.
  EXPECT_EQ(Bytes(bytes, bytes + 222), Bytes(raw.begin() + 2, raw.begin() + 2 + 222));
  EXPECT_STREQ(info.Label, "TOKENSIM");
  EXPECT_STREQ(info.SerialNumber, "TSIM0000000001");
  // The two sizes in their packed fields, little-endian; Reserved untouched.
  const Bytes sizes = {0x00, 0x08, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00};
  // 0x0800 = 2048 and 0x1000 = 4096, each in four little-endian bytes at offsets 222 and 226.
  EXPECT_EQ(Bytes(bytes + 222, bytes + 230), sizes);
  const ULONG maxEcc = info.MaxECCBufferSize;  // packed: read by value
  const ULONG maxBuffer = info.MaxBufferSize;
  EXPECT_EQ(maxEcc, 2048u);
  EXPECT_EQ(maxBuffer, 4096u);
  EXPECT_EQ(Bytes(bytes + 230, bytes + 294), Bytes(64, 0xA5));

  EXPECT_EQ(SKF_GetDevInfo(dev_, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetDevInfo(nullptr, &info), SAR_INVALIDHANDLEERR);
}

TEST_F(Device, DevInfoFailedExchangeIsCardStatusError) {
  // Makes the simulated reader's transmit fail. The library reports the failed exchange as
  // SAR_CARD_STATUS_ERR and still logs the card call.
  sim_.addFault(kReader, "transmit-error 0x80100016");
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(dev_, &info), SAR_CARD_STATUS_ERR);
  EXPECT_GE(LogCount("[COS_GetDevInfo.]"), 1u);
}

// ---- label -------------------------------------------------------------------

TEST_F(Device, LabelNeedsAuthenticationAndAtMost32Characters) {
  std::string label32(32, 'L');
  std::string label33(33, 'L');
  // The card's policy: device authentication (or a verified PIN) first.
  StartTrace();
  EXPECT_EQ(SKF_SetLabel(dev_, label32.data()), SAR_SECURITY_STATE_ERR);
  // A 32-character label passes the library's length check, so the single command sent is refused
  // by the card.
  EXPECT_EQ(Sent().size(), 1u);

  DevAuth();
  StartTrace();
  // 33 characters are refused before any command; the log shows the length as 0x21 = 33.
  EXPECT_EQ(SKF_SetLabel(dev_, label33.data()), SAR_INDATALENERR);
  EXPECT_TRUE(Sent().empty());
  EXPECT_GE(LogCount("[Kiv_SetLabel.][0x21]"), 1u);
  EXPECT_EQ(SKF_SetLabel(dev_, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());

  ASSERT_EQ(SKF_SetLabel(dev_, label32.data()), SAR_OK);
  // Lc 0x20 = 32 followed by the label bytes, with no terminating NUL.
  const Bytes expected =
      Concat({0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x20}, Bytes(label32.begin(), label32.end()));
  EXPECT_EQ(Sent(), std::vector<Bytes>{expected});
  DEVINFO info{};
  ASSERT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
  // Compared over 32 bytes rather than as a C string, since the full-length label fills the field.
  EXPECT_EQ(std::string(info.Label, 32), label32);
}

// ---- connecting ------------------------------------------------------------------

TEST_F(Device, ConnectWithoutAHandleOutIsRefused) {
  // Without an out handle the connect is refused, whether or not a reader name is given.
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kReader.c_str()), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ConnectDev(nullptr, nullptr), SAR_INVALIDPARAMERR);
}

// ---- random --------------------------------------------------------------------

TEST_F(Device, GenRandomFillsExactlyTheAskedBytes) {
  Bytes a(40, 0xEE), b(40, 0xEE);
  StartTrace();
  ASSERT_EQ(SKF_GenRandom(dev_, a.data(), 32), SAR_OK);
  ASSERT_EQ(SKF_GenRandom(dev_, b.data(), 32), SAR_OK);
  // Each 32-byte request is one command with Le 0x20 = 32.
  const std::vector<Bytes> expected(2, Bytes{0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x20});
  EXPECT_EQ(Sent(), expected);
  EXPECT_NE(a, b);
  // Bytes 32 to 39 keep their 0xEE fill, so exactly the requested length is written.
  EXPECT_EQ(Bytes(a.begin() + 32, a.end()), Bytes(8, 0xEE));
  EXPECT_EQ(SKF_GenRandom(dev_, nullptr, 8), SAR_INVALIDPARAMERR);
}

TEST_F(Device, GenRandomBeyondOneAnswerIsALengthError) {
  // 16383 bytes are refused before any command and the buffer is left untouched, while 16382 are
  // accepted.
  Bytes random(16383, 0xEE);
  StartTrace();
  EXPECT_EQ(SKF_GenRandom(dev_, random.data(), 16383), SAR_INDATALENERR);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(random, Bytes(16383, 0xEE));
  EXPECT_EQ(SKF_GenRandom(dev_, random.data(), 16382), SAR_OK);
}

// ---- device authentication ---------------------------------------------------------

TEST_F(Device, DevAuthRightWrongAndBlocked) {
  // A correct try with the default key comes first, so the blocking below follows from the wrong
  // tries alone.
  EXPECT_EQ(AuthenticateWith(tokensim::kDefaultDevKey), SAR_OK);

  Key wrong = tokensim::kDefaultDevKey;
  // Flipping the low bit of the first byte gives a key the card refuses.
  wrong[0] ^= 1;
  // Ten tries: each wrong one counts down, then the authentication is blocked.
  for (int left = 9; left >= 0; --left) {
    SCOPED_TRACE(left);
    EXPECT_EQ(AuthenticateWith(wrong), SAR_PIN_INCORRECT);
  }
  // Once blocked, even the right key is refused; the log shows the card's 0x6983 status.
  EXPECT_EQ(AuthenticateWith(tokensim::kDefaultDevKey), SAR_DEV_AUTH_BLOCKED);
  EXPECT_GE(LogCount("[COS_DevAuth.][0x6983]"), 1u);
}

TEST_F(Device, DevAuthLengthsAreCheckedBeforeAnyCommand) {
  Bytes value(33, 1);
  StartTrace();
  // Both 0 and 33 bytes are out of range for SKF_DevAuth, while 16 bytes get as far as the null
  // check.
  EXPECT_EQ(SKF_DevAuth(dev_, value.data(), 0), SAR_INDATALENERR);
  EXPECT_EQ(SKF_DevAuth(dev_, value.data(), 33), SAR_INDATALENERR);
  EXPECT_EQ(SKF_DevAuth(dev_, nullptr, 16), SAR_INVALIDPARAMERR);
  // SKF_ChangeDevAuthKey refuses 35 bytes (logged as 0x23), while 36, the size of the protected
  // form, gets as far as the null check.
  EXPECT_EQ(SKF_ChangeDevAuthKey(dev_, value.data(), 35), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ChangeDevAuthKey(dev_, nullptr, 36), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(Sent().empty());
  EXPECT_GE(LogCount("[Kiv_ChangeDevAuthKey.][0x23]"), 1u);
}

// The device key change in the card's protected form, under the old key.
Bytes ProtectedDevKey(const Key& oldKey, const Key& newKey, const Bytes& challenge) {
  // The block is 0x10 0x00, the 16 new key bytes and 0x80, zero-padded from 19 to 32 bytes and
  // then encrypted with SM4-ECB under the old key.
  Bytes block = Concat({0x10, 0x00}, Bytes(newKey.begin(), newKey.end()));
  block.push_back(0x80);
  block.resize(32, 0);
  const Bytes form = Sm4Ecb(oldKey, block);
  // The MAC input is the 7-byte command header with Lc 0x24 = 36, the 32-byte form and 0x80,
  // zero-padded from 40 to 48 bytes.
  Bytes macInput = Concat({0x84, 0x12, 0x00, 0x00, 0x00, 0x00, 0x24}, form);
  macInput.push_back(0x80);
  macInput.resize(48, 0);
  // The IV is the 8-byte challenge padded with zeros to 16 bytes, which ties the MAC to the latest
  // SKF_GenRandom.
  Bytes iv = challenge;
  iv.resize(16, 0);
  const Bytes cipher = Sm4Cbc(oldKey, iv, macInput);
  // The result is the 32-byte form plus the first four bytes of the last CBC block: 36 bytes,
  // matching Lc.
  return Concat(form, Bytes(cipher.end() - 16, cipher.end() - 12));
}

TEST_F(Device, ChangeDevAuthKeySendsTheProtectedFormUnchanged) {
  const Key newKey = {'N', 'e', 'w', 'D', 'e', 'v', 'i', 'c', 'e', 'K', 'e', 'y', '0', '0', '0', '1'};
  Bytes challenge(8);
  // Without device authentication the card refuses.
  ASSERT_EQ(SKF_GenRandom(dev_, challenge.data(), 8), SAR_OK);
  Bytes form = ProtectedDevKey(tokensim::kDefaultDevKey, newKey, challenge);
  // Refused because the device is not authenticated, even though the form is well built.
  EXPECT_EQ(SKF_ChangeDevAuthKey(dev_, form.data(), 36), SAR_SECURITY_STATE_ERR);

  ASSERT_EQ(AuthenticateWith(tokensim::kDefaultDevKey), SAR_OK);
  // A fresh challenge is needed, since AuthenticateWith used up the previous one for its own
  // cryptogram.
  ASSERT_EQ(SKF_GenRandom(dev_, challenge.data(), 8), SAR_OK);
  form = ProtectedDevKey(tokensim::kDefaultDevKey, newKey, challenge);
  StartTrace();
  ASSERT_EQ(SKF_ChangeDevAuthKey(dev_, form.data(), 36), SAR_OK);
  const Bytes expected = Concat({0x84, 0x12, 0x00, 0x00, 0x00, 0x00, 0x24}, form);
  // The library adds only the header: the card receives the caller's 36 bytes unchanged.
  EXPECT_EQ(Sent(), std::vector<Bytes>{expected});

  // The change took effect: the old key now fails and the new one succeeds.
  EXPECT_EQ(AuthenticateWith(tokensim::kDefaultDevKey), SAR_PIN_INCORRECT);
  EXPECT_EQ(AuthenticateWith(newKey), SAR_OK);

  // A form whose MAC does not match the challenge counts as a wrong try.
  ASSERT_EQ(SKF_GenRandom(dev_, challenge.data(), 8), SAR_OK);
  // Built under the current key but over an all-zero challenge instead of the one just fetched.
  form = ProtectedDevKey(newKey, tokensim::kDefaultDevKey, Bytes(8, 0));
  EXPECT_EQ(SKF_ChangeDevAuthKey(dev_, form.data(), 36), SAR_PIN_INCORRECT);
}

// ---- presence ----------------------------------------------------------------------

TEST_F(Device, DevStateMatchesWholeListedNames) {
  // Only the whole listed name reports 1. A prefix, an empty name, another index or kReader with a
  // suffix all report 0, and each call still returns SAR_OK.
  struct Case {
    std::string name;
    ULONG state;
  };
  const Case cases[] = {{kReader, 1},          {"QMX CCID KEY 0", 0}, {"Q", 0},
                        {"", 0},               {"QMX CCID KEY 1", 0}, {kReader + " 9", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ULONG state = 77;
    EXPECT_EQ(SKF_GetDevState(const_cast<char*>(c.name.c_str()), &state), SAR_OK);
    EXPECT_EQ(state, c.state);
  }
  ULONG state = 0;
  EXPECT_EQ(SKF_GetDevState(nullptr, &state), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetDevState(const_cast<char*>(kReader.c_str()), nullptr), SAR_INVALIDPARAMERR);
  // Once its reader is removed, the listed name reports 0 as well.
  ASSERT_TRUE(sim_.remove(kReader));
  state = 77;
  EXPECT_EQ(SKF_GetDevState(const_cast<char*>(kReader.c_str()), &state), SAR_OK);
  EXPECT_EQ(state, 0u);
  sim_.insert(kReader);  // for the disconnect of TearDown
}

// ---- the device lock across processes -------------------------------------------------

// Another process that connects and calls SKF_LockDev(timeOut): it writes
// 'w' just before the call and then the result's low byte ('0' + result
// for 0 and 1, 'x' for anything else), and unlocks again when it locked.
class LockingProcess {
 public:
  // Forks at construction and keeps the read end of the pipe. If pipe() fails, no child is made
  // and Next returns '?'. The child makes its own connection and leaves with _exit, so the
  // parent's exit handlers and static destructors do not run in it.
  explicit LockingProcess(ULONG timeOut) {
    int toParent[2];
    if (::pipe(toParent) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(toParent[0]);
      DEVHANDLE dev = nullptr;
      char said = 'x';
      if (SKF_ConnectDev(const_cast<char*>(kReader.c_str()), &dev) == SAR_OK) {
        said = 'w';
        (void)!::write(toParent[1], &said, 1);
        const ULONG result = SKF_LockDev(dev, timeOut);
        said = result == 0 ? '0' : result == 1 ? '1' : 'x';
        if (result == 0) SKF_UnlockDev(dev);
        SKF_DisConnectDev(dev);
      }
      (void)!::write(toParent[1], &said, 1);
      ::_exit(0);
    }
    ::close(toParent[1]);
    from_ = toParent[0];
  }
  // Closes the pipe and then waits for the child, so every LockingProcess scope ends only after
  // its child has exited.
  ~LockingProcess() {
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Blocks until the child writes a byte. Returns '?' when there is no pipe or the child closed
  // its end without writing.
  char Next() {
    char c = '?';
    return from_ >= 0 && ::read(from_, &c, 1) == 1 ? c : '?';
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
};

TEST_F(Device, LockExcludesAnotherProcessUntilUnlocked) {
  ASSERT_EQ(SKF_LockDev(dev_, 1000), SAR_OK);
  {
    // Given 300 ms while this process holds the lock, the child's SKF_LockDev gives up with result
    // 1.
    LockingProcess other(300);
    EXPECT_EQ(other.Next(), 'w');
    EXPECT_EQ(other.Next(), '1');  // its time-out
  }
  ASSERT_EQ(SKF_UnlockDev(dev_), SAR_OK);
  {
    // After the unlock the child gets the lock, answers '0' and unlocks again.
    LockingProcess other(300);
    EXPECT_EQ(other.Next(), 'w');
    EXPECT_EQ(other.Next(), '0');
  }
}

TEST_F(Device, CallsOfTheLockHolderGoOnWhileAnotherProcessWaits) {
  ASSERT_EQ(SKF_LockDev(dev_, 1000), SAR_OK);
  // 60 s is far longer than the test, so the child's wait should end only when this process
  // unlocks.
  LockingProcess other(60000);
  ASSERT_EQ(other.Next(), 'w');
  // Give the other process time to enter its wait for the lock; if it has
  // not yet, the calls below prove less but cannot fail for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Bytes random(8);
  EXPECT_EQ(SKF_GenRandom(dev_, random.data(), 8), SAR_OK);
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(dev_, &info), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(dev_), SAR_OK);
  // The waiting child gets the lock once this process releases it.
  EXPECT_EQ(other.Next(), '0');
}

TEST_F(Device, UnlockWithoutLockFailsAndLeavesTheDeviceMutex) {
  // Without a held lock SKF_UnlockDev returns 0xFFFFFFFF; the log still shows the release being
  // attempted.
  EXPECT_EQ(SKF_UnlockDev(dev_), 0xFFFFFFFFu);
  EXPECT_GE(LogCount("SKF_UnlockDev->Kiv_ReleaseMutex(g_hLockDevMutex)"), 1u);
  Bytes random(8);
  EXPECT_EQ(SKF_GenRandom(dev_, random.data(), 8), SAR_OK);
  // The lock is another thread's: this thread cannot unlock it.
  ASSERT_EQ(SKF_LockDev(dev_, 1000), SAR_OK);
  // Unlocking from another thread fails even while this process holds the lock; the holder's own
  // unlock then succeeds.
  std::thread([&] { EXPECT_EQ(SKF_UnlockDev(dev_), 0xFFFFFFFFu); }).join();
  EXPECT_EQ(SKF_UnlockDev(dev_), SAR_OK);
  EXPECT_EQ(SKF_LockDev(nullptr, 10), SAR_INVALIDHANDLEERR);
}

}  // namespace
