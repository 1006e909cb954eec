// libpemberx.so against emulated tokens (libpcsc-sim): listing, connecting,
// raw commands with the 61xx / 6Cxx procedures, the handle checks of the
// frame, the device mutex across processes and the trace lines.
#include "holder_process.h"
#include "skf/skf.h"
#include "testkit.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tokensim::testkit::kTokenReader;
using tokensim::testkit::SimFolder;
using Bytes = std::vector<std::uint8_t>;

const std::string kReader(kTokenReader);
// Named for the random-number command; the tests expect 8 answer bytes followed by 90 00.
const Bytes kGenRandom8 = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
// Written into outputs before a call so a test can tell whether the call wrote them.
constexpr std::uint32_t kUntouched = 0xDEADBEEF;

class Pemberx : public ::testing::Test {
 protected:
  // The log counts below need the log folder, so SetUp makes it under the simulator's root.
  void SetUp() override { std::filesystem::create_directories(LogFolder()); }

  std::filesystem::path LogFolder() const { return sim_.root() / "c" / "kivlog"; }
  // Binary mode keeps the CRLF line ends; a missing file reads as an empty string.
  std::string Log() const {
    std::ifstream in(LogFolder() / "kivskflog.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The search resumes one character after each hit, so overlapping hits count too.
  std::size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    std::size_t count = 0;
    for (std::size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
      ++count;
    return count;
  }
  // Only the file is removed and the folder stays, so the next record starts a new file and later
  // counts cover only later calls.
  void ClearLog() const { std::filesystem::remove(LogFolder() / "kivskflog.log"); }

  // Inserts the token first; a failure shows as an EXPECT failure and a null handle, which callers
  // check with ASSERT_NE.
  DEVHANDLE Connect() {
    sim_.insert(kReader);
    DEVHANDLE device = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(kReader.c_str()), &device), SAR_OK);
    return device;
  }
  // The commands that reached the card.
  std::vector<Bytes> Sent() const { return Lines('>'); }
  std::vector<Bytes> Answers() const { return Lines('<'); }

  SimFolder sim_;

 private:
  // Keeps the trace lines of kReader that run in one direction: '>' toward the card, '<' back from
  // it.
  std::vector<Bytes> Lines(char direction) const {
    std::vector<Bytes> lines;
    for (const auto& line : sim_.trace(kReader))
      if (line.direction == direction) lines.push_back(line.bytes);
    return lines;
  }
};

// ---- listing ---------------------------------------------------------------

TEST_F(Pemberx, ListingWithoutPcscServiceIsEmpty) {
  ::unsetenv("TOKENSIM_DIR");  // SimFolder puts it back
  // With the service gone the call still succeeds, sets size to 0 and leaves the buffer's '#'
  // bytes alone.
  std::string list(64, '#');
  ULONG size = kUntouched;
  EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(list, std::string(64, '#'));
  size = kUntouched;
  EXPECT_EQ(SKF_EnumDev(FALSE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 0u);
}

TEST_F(Pemberx, ListingKeepsOnlyTokenReaders) {
  sim_.insert(kReader);
  sim_.insert("Other Reader 00 00");
  // The reader name, its terminating NUL and a second NUL that closes the list; the other reader
  // is left out.
  const std::string expected = kReader + std::string(2, '\0');

  std::string list(1024, '#');
  ULONG size = static_cast<ULONG>(list.size());
  EXPECT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
  EXPECT_EQ(size, kReader.size() + 2);
  EXPECT_EQ(list.substr(0, size), expected);
  // The byte just past the reported size is still '#', so nothing is written beyond the list.
  EXPECT_EQ(list[size], '#');

  // A null buffer asks for the size only, which is the same name length + 2.
  size = 0;
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, kReader.size() + 2);
  // Each of the two calls logs one begin line and one end line.
  EXPECT_EQ(LogCount("[SKF_EnumDev begin...]"), 2u);
  EXPECT_EQ(LogCount("[SKF_EnumDev end...]"), 2u);
}

// Counts the entries of /proc/self/fd; the iterator's own descriptor is counted in every call
// alike, so comparisons still hold.
std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST_F(Pemberx, ListingThousandTimesKeepsNoDescriptorsOrMemory) {
  sim_.insert(kReader);
  // Removing the folder stops log writes, so the log's file opens and buffers do not enter the
  // counts.
  std::filesystem::remove_all(LogFolder());  // no log file: only the listing is measured
  std::string list(4096, '\0');
  ULONG size = 0;
  // Ten warm-up calls, so allocations made once in the first calls fall before the baseline.
  for (int i = 0; i < 10; ++i) SKF_EnumDev(TRUE, list.data(), &size);  // warm-up
  const std::size_t descriptors = OpenDescriptors();
  // Bytes the allocator has handed out and not yet got back.
  const std::size_t heap = mallinfo2().uordblks;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    ASSERT_EQ(size, kReader.size() + 2);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the leak checker covers this instead.
  EXPECT_LT(mallinfo2().uordblks, heap + 64 * 1024);
#else
  (void)heap;
#endif
}

// ---- connecting ------------------------------------------------------------

struct ConnectCase {
  // The faults queued for the reader before the connect, the expected result, and the faults
  // expected to be still pending afterwards.
  const char* name;
  std::string deviceName;
  std::vector<std::string> faults;
  ULONG result;
  std::vector<std::string> faultsLeft;
};

TEST_F(Pemberx, ConnectOpensOnlyTheExactNameAndRetriesSharingViolations) {
  // Only the exact reader name opens. A sharing violation is retried: 3 of them are passed, 150
  // are not. A failed open is followed by a second one.
  const ConnectCase cases[] = {
      {"exact", kReader, {}, SAR_OK, {}},
      {"prefix_only", "QMX CCID KEY 0", {}, 0xFFFFFFFFu, {}},
      {"longer_name", kReader + " 1", {}, 0xFFFFFFFFu, {}},
      {"sharing_retried", kReader, {"connect-sharing 3"}, SAR_OK, {}},
      // 50 tries per open, two opens: the rest stays unused.
      {"sharing_bounded", kReader, {"connect-sharing 150"}, 0xFFFFFFFFu, {"connect-sharing 50"}},
      {"second_open_succeeds", kReader, {"connect-error 0x80100017"}, SAR_OK, {}},
      {"both_opens_fail", kReader, {"connect-error 0x80100017", "connect-error 0x80100017"}, 0xFFFFFFFFu, {}},
  };
  sim_.insert(kReader);
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    for (const std::string& fault : c.faults) sim_.addFault(kReader, fault);
    // Preset so a failed connect can be seen to leave the output as it was, and a successful one
    // to replace it.
    DEVHANDLE device = reinterpret_cast<DEVHANDLE>(0x1);
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(c.deviceName.c_str()), &device), c.result);
    EXPECT_EQ(sim_.pendingFaults(kReader), c.faultsLeft);
    if (c.result == SAR_OK) {
      EXPECT_NE(device, reinterpret_cast<DEVHANDLE>(0x1));
      EXPECT_EQ(LogCount("[SKF_ConnectDev end...]"), 1u);
      EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
    } else {
      EXPECT_EQ(device, reinterpret_cast<DEVHANDLE>(0x1));
      // A failed connect logs the COS_OpenDev null line once and never reaches the SKF end line.
      EXPECT_EQ(LogCount("[COS_OpenDev end.*phDev == NULL]"), 1u);
      EXPECT_EQ(LogCount("[SKF_ConnectDev end...]"), 0u);
    }
    // Removing the faults file drops a case's leftovers, such as the 50 of sharing_bounded, before
    // the next case.
    std::filesystem::remove(sim_.dir() / (kReader + ".faults"));
  }
}

TEST_F(Pemberx, ListingFallsBackThroughScopesAndFailsEmpty) {
  sim_.insert(kReader);
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    ULONG size;
  };
  const std::string establish = "establish-error 0x8010001D";
  // One or two failing establish calls still list the reader, so a third try is made; three
  // failures or a failed listing give size 0 with SAR_OK.
  const Case cases[] = {
      {"user_scope_fails", {establish}, static_cast<ULONG>(kReader.size() + 2)},
      {"two_scopes_fail", {establish, establish}, static_cast<ULONG>(kReader.size() + 2)},
      {"all_scopes_fail", {establish, establish, establish}, 0},
      {"list_fails", {"list-error 0x8010002E"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& fault : c.faults) sim_.addFault("", fault);
    ULONG size = kUntouched;
    EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, c.size);
    // Every queued fault is used up; two_scopes_fail, for instance, takes two failures and lists
    // on the third try.
    EXPECT_TRUE(sim_.pendingFaults("").empty());
  }
}

// ---- raw commands and the answer procedures --------------------------------

struct TransmitCase {
  const char* name;
  std::string fault;
  ULONG result;
  // The commands that must reach the card, in order.
  std::vector<Bytes> sent;
  ULONG dataLen;  // kUntouched when no answer arrived
};

TEST_F(Pemberx, TransmitCompletesAnswerProcedures) {
  // For get_response the library follows with 00 C0 00 00 08. For wrong_length_case2 it sends the
  // command again in short form, 80 50 00 00 08. Fewer than two answer bytes are a status error
  // with dataLen untouched. A transmit error sends nothing.
  const TransmitCase cases[] = {
      {"direct", "", SAR_OK, {kGenRandom8}, 8},
      {"get_response", "answer getresponse", SAR_OK, {kGenRandom8, {0x00, 0xC0, 0x00, 0x00, 0x08}}, 8},
      {"wrong_length_case2", "answer wronglength", SAR_OK, {kGenRandom8, {0x80, 0x50, 0x00, 0x00, 0x08}}, 8},
      {"short_answer", "answer short 1", SAR_CARD_STATUS_ERR, {kGenRandom8}, kUntouched},
      {"empty_answer", "answer short 0", SAR_CARD_STATUS_ERR, {kGenRandom8}, kUntouched},
      {"transmit_error", "transmit-error 0x80100016", SAR_CARD_STATUS_ERR, {}, kUntouched},
  };
  DEVHANDLE device = Connect();
  ASSERT_NE(device, nullptr);
  for (const TransmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.empty()) sim_.addFault(kReader, c.fault);
    sim_.enableTrace(kReader);
    Bytes command = kGenRandom8;
    // Filled with 0xEE so the end of what was written shows at index 10.
    Bytes answer(16384, 0xEE);
    ULONG dataLen = kUntouched;
    EXPECT_EQ(SKF_Transmit(device, command.data(), static_cast<ULONG>(command.size()), answer.data(), &dataLen),
              c.result);
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(dataLen, c.dataLen);
    if (c.result == SAR_OK) {
      // dataLen counts only the 8 data bytes; the status 90 00 follows them at indexes 8 and 9,
      // and nothing is written past that.
      EXPECT_EQ(answer[8], 0x90);
      EXPECT_EQ(answer[9], 0x00);
      EXPECT_EQ(answer[10], 0xEE);
    }
    EXPECT_TRUE(sim_.pendingFaults(kReader).empty());
  }
  EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

TEST_F(Pemberx, WrongLengthOnCommandWithDataResendsWholeCommand) {
  DEVHANDLE device = Connect();
  ASSERT_NE(device, nullptr);
  Bytes answer(16384);
  ULONG dataLen = kUntouched;
  // SHA-1 digest of "abc" on the card: init, then a case-4 command with data
  // (CLA INS P1 P2 00 Lc(2) data Le(2)) answered behind 6Cxx.
  Bytes init = {0x80, 0xB4, 0x00, 0x02, 0x00, 0x00, 0x00};
  ASSERT_EQ(SKF_Transmit(device, init.data(), 7, answer.data(), &dataLen), SAR_OK);
  Bytes digest = {0x80, 0xB6, 0x00, 0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00};
  sim_.addFault(kReader, "answer wronglength");
  sim_.enableTrace(kReader);
  dataLen = static_cast<ULONG>(answer.size());
  EXPECT_EQ(SKF_Transmit(device, digest.data(), static_cast<ULONG>(digest.size()), answer.data(), &dataLen),
            SAR_OK);
  Bytes resend = digest;
  // The last length byte becomes 0x14, the 20 the card asked for, which is the length of the SHA-1
  // digest read back.
  resend.back() = 0x14;
  const std::vector<Bytes> expectedSent = {digest, resend};
  EXPECT_EQ(Sent(), expectedSent);
  const Bytes sha1abc = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                         0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
  ASSERT_EQ(dataLen, 20u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 20), sha1abc);
  EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

TEST_F(Pemberx, TransmitMapsStatusAndReportsLengthWheneverAnswered) {
  DEVHANDLE device = Connect();
  ASSERT_NE(device, nullptr);
  Bytes command = {0x80, 0xEE, 0x00, 0x00, 0x00, 0x00, 0x00};  // no such command
  Bytes answer(16384, 0xEE);
  ULONG dataLen = kUntouched;
  EXPECT_EQ(SKF_Transmit(device, command.data(), static_cast<ULONG>(command.size()), answer.data(), &dataLen),
            SAR_CARD_STATUS_ERR);
  // Although the call fails, dataLen is 0 and the two status bytes 6D 00 are still copied to the
  // answer.
  EXPECT_EQ(dataLen, 0u);
  EXPECT_EQ(answer[0], 0x6D);
  EXPECT_EQ(answer[1], 0x00);
  // A null command is refused as a parameter error.
  EXPECT_EQ(SKF_Transmit(device, nullptr, 7, answer.data(), &dataLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

// A connection whose card was pulled and put back, or replaced in the
// reader, reaches no card any more: every call on it says the device was
// removed (not a card error), and a new connection to the reader works.
TEST_F(Pemberx, CardPulledOrReplacedUnderAConnectionIsARemovedDevice) {
  struct Case {
    const char* name;
    bool pullFirst;
  };
  // pulled_and_put_back removes the token and inserts it again; replaced_in_place inserts over the
  // one still present.
  for (const Case& c : {Case{"pulled_and_put_back", true}, Case{"replaced_in_place", false}}) {
    SCOPED_TRACE(c.name);
    DEVHANDLE old = Connect();
    ASSERT_NE(old, nullptr);
    BYTE random[8] = {};
    // A first call proves the old connection worked before the change.
    ASSERT_EQ(SKF_GenRandom(old, random, sizeof random), SAR_OK);
    if (c.pullFirst) {
      ASSERT_TRUE(sim_.remove(kReader));
    }
    sim_.insert(kReader);
    EXPECT_EQ(SKF_GenRandom(old, random, sizeof random), SAR_DEVICE_REMOVED);
    DEVINFO info{};
    EXPECT_EQ(SKF_GetDevInfo(old, &info), SAR_DEVICE_REMOVED);
    Bytes answer(64, 0xEE);
    ULONG dataLen = kUntouched;
    EXPECT_EQ(SKF_Transmit(old, const_cast<BYTE*>(kGenRandom8.data()),
                           static_cast<ULONG>(kGenRandom8.size()), answer.data(), &dataLen),
              SAR_DEVICE_REMOVED);
    EXPECT_EQ(answer[0], 0xEE);  // nothing handed out
    // The result is not checked; the handle is only given back.
    SKF_DisConnectDev(old);

    // A new connection to the same reader reaches the card again.
    DEVHANDLE fresh = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(kReader.c_str()), &fresh), SAR_OK);
    EXPECT_EQ(SKF_GenRandom(fresh, random, sizeof random), SAR_OK);
    EXPECT_EQ(SKF_GetDevInfo(fresh, &info), SAR_OK);
    EXPECT_EQ(SKF_DisConnectDev(fresh), SAR_OK);
  }
}

// ---- the frame -------------------------------------------------------------

TEST_F(Pemberx, SuccessWritesOneBeginAndOneEndFailureAnErrorAndNoEnd) {
  DEVHANDLE device = Connect();
  ASSERT_NE(device, nullptr);
  ClearLog();
  Bytes command = kGenRandom8;
  Bytes answer(16384);
  ULONG dataLen = static_cast<ULONG>(answer.size());
  ASSERT_EQ(SKF_Transmit(device, command.data(), 7, answer.data(), &dataLen), SAR_OK);
  // A good call logs one begin line and one end line for SKF_Transmit, one begin line for the
  // inner Kiv_Transmit, and no ERROR line.
  EXPECT_EQ(LogCount("[SKF_Transmit begin.]"), 1u);
  EXPECT_EQ(LogCount("[SKF_Transmit end.]"), 1u);
  EXPECT_EQ(LogCount("[Kiv_Transmit begin.]"), 1u);
  EXPECT_EQ(LogCount("ERROR "), 0u);

  ClearLog();
  sim_.addFault(kReader, "transmit-error 0x80100016");
  EXPECT_EQ(SKF_Transmit(device, command.data(), 7, answer.data(), &dataLen), SAR_CARD_STATUS_ERR);
  EXPECT_EQ(LogCount("[SKF_Transmit begin.]"), 1u);
  EXPECT_GE(LogCount("ERROR "), 1u);
  // After a transmit error no " end." line appears at all, and no mutex error appears, so the
  // failure came from the card exchange.
  EXPECT_EQ(LogCount(" end."), 0u);
  EXPECT_EQ(LogCount("SKF_Transmit->Kiv_AcquireMutex"), 0u);
  EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

// One handle-taking export: its name, the log text expected for a null handle, and a call that
// wraps it with fixed arguments.
struct HandleExport {
  const char* name;
  const char* nullLine;
  std::function<ULONG(HANDLE)> call;
};

// The three exports whose handle checks the loop below tries.
std::vector<HandleExport> HandleExports() {
  return {
      {"SKF_Transmit", "SKF_Transmit. hDev == NULL",
       [](HANDLE h) {
         BYTE command[7] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
         std::vector<BYTE> answer(16384);
         ULONG len = 0;
         return SKF_Transmit(h, command, 7, answer.data(), &len);
       }},
      {"SKF_DisConnectDev", "SKF_DisConnectDev. hDev == NULL", [](HANDLE h) { return SKF_DisConnectDev(h); }},
      {"SKF_CloseHandle", "SKF_CloseHandle. hHandle == NULL", [](HANDLE h) { return SKF_CloseHandle(h); }},
  };
}

TEST_F(Pemberx, InvalidHandlesAreRefusedAndNothingIsSent) {
  DEVHANDLE device = Connect();
  ASSERT_NE(device, nullptr);
  // A handle that was valid once and has been disconnected.
  DEVHANDLE freed = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(kReader.c_str()), &freed), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(freed), SAR_OK);
  // The address of a local int: a pointer the library never handed out.
  int notAHandle = 0;
  sim_.enableTrace(kReader);

  for (const HandleExport& e : HandleExports()) {
    SCOPED_TRACE(e.name);
    ClearLog();
    // A null handle gives exactly one ERROR line, carrying the export's null message.
    EXPECT_EQ(e.call(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(LogCount(std::string("ERROR ")), 1u);
    EXPECT_EQ(LogCount(std::string("[") + e.nullLine + "]"), 1u);
    EXPECT_EQ(e.call(&notAHandle), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(e.call(freed), SAR_INVALIDHANDLEERR);
    // Neither a foreign pointer nor a freed handle ever reaches an end line.
    EXPECT_EQ(LogCount(" end."), 0u);
  }
  // A device is no handle that SKF_CloseHandle closes.
  EXPECT_EQ(SKF_CloseHandle(device), SAR_INVALIDHANDLEERR);
  // None of these refusals sent a command to the card.
  EXPECT_TRUE(sim_.trace(kReader).empty());

  Bytes command = kGenRandom8;
  Bytes answer(16384);
  ULONG dataLen = static_cast<ULONG>(answer.size());
  // The device handle still works after all the refusals; once disconnected, it is refused like
  // the others.
  EXPECT_EQ(SKF_Transmit(device, command.data(), 7, answer.data(), &dataLen), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(device), SAR_INVALIDHANDLEERR);
}

// ---- the device mutex across processes -------------------------------------

TEST_F(Pemberx, MutexHeldByAnotherProcessTimesOutAndLeavesCardAlone) {
  DEVHANDLE device = Connect();
  ASSERT_NE(device, nullptr);
  sim_.enableTrace(kReader);
  Bytes command = kGenRandom8;
  Bytes answer(16384);
  ULONG dataLen = kUntouched;
  {
    // The helper process holds the device mutex while this scope runs.
    skftest::HolderProcess holder;
    ASSERT_TRUE(holder.holding());
    ClearLog();
    // The call gives up with 1, logs the mutex failure with value 0x1, and leaves both dataLen and
    // the card untouched.
    EXPECT_EQ(SKF_Transmit(device, command.data(), 7, answer.data(), &dataLen), 1u);
    EXPECT_EQ(dataLen, kUntouched);
    EXPECT_EQ(LogCount("[SKF_Transmit->Kiv_AcquireMutex][0x1]"), 1u);
    EXPECT_EQ(LogCount(" end."), 0u);
    // Nothing is closed when the mutex was not obtained.
    EXPECT_EQ(SKF_DisConnectDev(device), 1u);
    EXPECT_TRUE(sim_.trace(kReader).empty());
    // 0 is the exit code mutex_holder returns once its release of the mutex has succeeded.
    EXPECT_EQ(holder.Finish(), 0);
  }
  // The refused disconnect left the device open, so the handle works once the holder is gone.
  EXPECT_EQ(SKF_Transmit(device, command.data(), 7, answer.data(), &dataLen), SAR_OK);
  EXPECT_EQ(dataLen, 8u);
  EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

TEST_F(Pemberx, HolderKilledWhileHoldingDoesNotBlockTheNextCall) {
  DEVHANDLE device = Connect();
  ASSERT_NE(device, nullptr);
  {
    skftest::HolderProcess holder;
    ASSERT_TRUE(holder.holding());
    // The helper dies while it still holds the mutex, without releasing it.
    holder.Kill();
  }
  Bytes command = kGenRandom8;
  Bytes answer(16384);
  ULONG dataLen = static_cast<ULONG>(answer.size());
  // The next call still gets the mutex and reaches the card.
  EXPECT_EQ(SKF_Transmit(device, command.data(), 7, answer.data(), &dataLen), SAR_OK);
  EXPECT_EQ(dataLen, 8u);
  EXPECT_EQ(SKF_DisConnectDev(device), SAR_OK);
}

}  // namespace
