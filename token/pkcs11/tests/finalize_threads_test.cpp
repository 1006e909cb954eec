// C_Finalize while other threads are inside calls: it waits for the calls in
// flight, ends blocked slot-event waits, and every later call answers
// CKR_CRYPTOKI_NOT_INITIALIZED; nothing deadlocks and no mutex goes while
// in use. Run once by hand under ThreadSanitizer as well.
#include "device_layer.h"
#include "module_test_support.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace halvextest;

class FinalizeThreads : public LoggedInTokens {};

TEST_F(FinalizeThreads, FinalizeWaitsForCallsInFlight) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
      soft_ = open(kSoft);
      usb_ = open(kUsb);
      ASSERT_EQ(C_Login(soft_, CKU_USER, utf8("1234"), 4), CKR_OK);
    }
    const CK_SESSION_HANDLE soft = soft_;
    const CK_SESSION_HANDLE usb = usb_;
    // Each worker repeats one call until the library is finalised.
    const std::vector<std::function<CK_RV()>> calls = {
        [&] {
          CK_BYTE random[32];
          return C_GenerateRandom(soft, random, sizeof random);
        },
        [&] {
          CK_TOKEN_INFO info;
          return C_GetTokenInfo(kUsb, &info);
        },
        [&] {
          CK_SESSION_INFO info;
          return C_GetSessionInfo(usb, &info);
        },
        [&] {
          CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
          CK_BYTE data[64] = {}, out[32];
          CK_ULONG length = sizeof out;
          const CK_RV rv = C_DigestInit(soft, &sha);
          if (rv != CKR_OK) return rv;
          return C_Digest(soft, data, sizeof data, out, &length);
        },
        [&] {
          CK_SLOT_ID slots[5];
          CK_ULONG count = 5;
          return C_GetSlotList(CK_TRUE, slots, &count);
        },
        [&] {
          CK_SESSION_HANDLE h = 0;
          const CK_RV rv = C_OpenSession(kSoft, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
          return rv == CKR_OK ? C_CloseSession(h) : rv;
        },
    };
    std::atomic<int> started{0};
    std::vector<std::set<CK_RV>> results(calls.size() + 1);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < calls.size(); ++i) {
      workers.emplace_back([&, i] {
        ++started;
        for (;;) {
          const CK_RV rv = calls[i]();
          results[i].insert(rv);
          if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return;
        }
      });
    }
    // One thread blocked in a slot-event wait.
    workers.emplace_back([&] {
      ++started;
      CK_SLOT_ID slot = 0;
      results.back().insert(C_WaitForSlotEvent(0, &slot, nullptr));
    });
    while (started.load() < static_cast<int>(workers.size())) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
    for (std::thread& t : workers) t.join();
    for (size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(i);
      const std::set<CK_RV> expected = {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED};
      for (const CK_RV rv : results[i]) EXPECT_TRUE(expected.count(rv) != 0) << std::hex << rv;
      EXPECT_TRUE(results[i].count(CKR_CRYPTOKI_NOT_INITIALIZED) != 0);
    }
    EXPECT_EQ(results.back(), std::set<CK_RV>{CKR_CRYPTOKI_NOT_INITIALIZED});
    CK_INFO info;
    EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  }
}

// Two threads finalising at once: one does it, the other is told the
// library is not initialised; neither waits for ever.
TEST_F(FinalizeThreads, ConcurrentFinalizeRunsOnce) {
  std::atomic<bool> go{false};
  CK_RV a = 0, b = 0;
  std::thread ta([&] {
    while (!go) std::this_thread::yield();
    a = C_Finalize(nullptr);
  });
  std::thread tb([&] {
    while (!go) std::this_thread::yield();
    b = C_Finalize(nullptr);
  });
  go = true;
  ta.join();
  tb.join();
  EXPECT_EQ(std::multiset<CK_RV>({a, b}),
            std::multiset<CK_RV>({CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED}));
}

}  // namespace
