// Handle lifetime: a handle closed on one thread while other threads use
// it, and the handles made through a device that was disconnected.
#include "token_session.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using skftest::kReader;

// What the callers of CloseUnderCallers were answered.
struct CallerAnswers {
  int succeeded = 0;
  // Answers other than SAR_OK and SAR_INVALIDHANDLEERR: a call the close
  // overtook, which must not happen.
  std::vector<ULONG> failed;
};

// Runs `call` on `threads` threads until it answers SAR_INVALIDHANDLEERR;
// `close` runs once every thread has had one answer. A call that started
// before the close ends with its own result; one that starts after it finds
// no handle.
template <typename Call, typename Close>
CallerAnswers CloseUnderCallers(int threads, Call&& call, Close&& close) {
  std::atomic<int> answered{0};
  std::atomic<int> succeeded{0};
  std::mutex failedMutex;
  CallerAnswers answers;
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&] {
      bool first = true;
      for (;;) {
        const ULONG rv = call();
        if (first) {
          ++answered;
          first = false;
        }
        if (rv == SAR_INVALIDHANDLEERR) break;
        if (rv == SAR_OK) {
          ++succeeded;
        } else {
          std::lock_guard<std::mutex> lock(failedMutex);
          answers.failed.push_back(rv);
        }
      }
    });
  }
  while (answered < threads) std::this_thread::yield();
  close();
  for (std::thread& caller : callers) caller.join();
  answers.succeeded = succeeded;
  return answers;
}

class Lifetime : public skftest::TokenSession {};

// The card is disconnected only after the calls in flight on the device and
// on the records made through it: none of them meets a card handle that is
// gone. The race needs many rounds to show.
TEST_F(Lifetime, ADisconnectWaitsForTheCallsUsingTheDevice) {
  HAPPLICATION created = CreateApp();
  ASSERT_NE(created, nullptr);
  ASSERT_EQ(SKF_CloseApplication(created), SAR_OK);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(kReader.c_str()), &dev), SAR_OK);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("VELK_APP"), &app), SAR_OK);
    std::atomic<unsigned> turn{0};
    const CallerAnswers answers = CloseUnderCallers(
        4,
        [&] {
          if (turn++ % 2 == 0) {
            ULONG size = 0;
            return SKF_EnumFiles(app, nullptr, &size);
          }
          BYTE random[8];
          return SKF_GenRandom(dev, random, sizeof random);
        },
        [&] { EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK); });
    EXPECT_GE(answers.succeeded, 4);
    EXPECT_EQ(answers.failed, std::vector<ULONG>{});
    EXPECT_EQ(SKF_CloseApplication(app), SAR_INVALIDHANDLEERR);
    // Later calls and a second disconnect find no handle.
    BYTE random[8];
    EXPECT_EQ(SKF_GenRandom(dev, random, sizeof random), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_DisConnectDev(dev), SAR_INVALIDHANDLEERR);
  }
}

TEST_F(Lifetime, ACloseWaitsForTheCallsUsingTheKey) {
  BYTE keyBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev_, keyBytes, SGD_SM4_ECB, &key), SAR_OK);
    const CallerAnswers answers = CloseUnderCallers(
        3, [&] { return SKF_EncryptInit(key, BLOCKCIPHERPARAM{}); },
        [&] { EXPECT_EQ(SKF_CloseHandle(key), SAR_OK); });
    EXPECT_GE(answers.succeeded, 3);
    EXPECT_EQ(answers.failed, std::vector<ULONG>{});
    EXPECT_EQ(SKF_CloseHandle(key), SAR_INVALIDHANDLEERR);
  }
}

TEST_F(Lifetime, HandlesOfADisconnectedDeviceAreRefusedAndClosable) {
  DEVHANDLE dev = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(kReader.c_str()), &dev), SAR_OK);
  HAPPLICATION app = CreateApp();
  ASSERT_NE(app, nullptr);
  // The second connection's own records.
  BYTE keyBytes[16] = {};
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(dev, keyBytes, SGD_SM4_ECB, &key), SAR_OK);
  HANDLE hash = nullptr;
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
  HAPPLICATION otherApp = nullptr;
  ASSERT_EQ(SKF_OpenApplication(dev, const_cast<char*>("VELK_APP"), &otherApp), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(dev), SAR_OK);

  StartTrace();
  EXPECT_EQ(SKF_EncryptInit(key, BLOCKCIPHERPARAM{}), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DigestUpdate(hash, keyBytes, 16), SAR_INVALIDHANDLEERR);
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumFiles(otherApp, nullptr, &size), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(Sent().empty());
  // Their closes free them; after that they are unknown.
  EXPECT_EQ(SKF_CloseHandle(key), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseApplication(otherApp), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseApplication(otherApp), SAR_INVALIDHANDLEERR);
  // The first connection's application is untouched.
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

}  // namespace
