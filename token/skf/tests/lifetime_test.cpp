// Handle lifetime: a handle closed on one thread while other threads use
// it, and the handles made through a device that was disconnected.
#include "token_session.h"

#include <atomic>
#include <thread>
#include <vector>

namespace {

using skftest::kReader;

// Runs `call` on `threads` threads until it answers SAR_INVALIDHANDLEERR;
// `close` runs once every thread has had one answer. Any other failure is
// allowed only for a call the close overtook. Returns the threads'
// successful calls.
template <typename Call, typename Close>
int CloseUnderCallers(int threads, Call&& call, Close&& close) {
  std::atomic<int> answered{0};
  std::atomic<int> succeeded{0};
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
        if (rv == SAR_OK) ++succeeded;
      }
    });
  }
  while (answered < threads) std::this_thread::yield();
  close();
  for (std::thread& caller : callers) caller.join();
  return succeeded;
}

class Lifetime : public skftest::TokenSession {};

TEST_F(Lifetime, ADisconnectWaitsForTheCallsUsingTheDevice) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(kReader.c_str()), &dev), SAR_OK);
    const int succeeded = CloseUnderCallers(
        3,
        [&] {
          BYTE random[8];
          return SKF_GenRandom(dev, random, sizeof random);
        },
        [&] { EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK); });
    EXPECT_GE(succeeded, 3);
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
    const int succeeded = CloseUnderCallers(
        3, [&] { return SKF_EncryptInit(key, BLOCKCIPHERPARAM{}); },
        [&] { EXPECT_EQ(SKF_CloseHandle(key), SAR_OK); });
    EXPECT_GE(succeeded, 3);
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
