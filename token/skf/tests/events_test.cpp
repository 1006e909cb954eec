// Insertion and removal events and their cancel, with tokens put in and
// taken out of the emulated token folder while a wait runs.
#include "skf/skf.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

namespace {

using tokensim::testkit::kTokenReader;
const std::string kReader(kTokenReader);
const std::string kOtherReader = "QMX CCID KEY 0 01 00";  // same length

struct WaitResult {
  ULONG result = 0xDEAD;
  ULONG event = 0xDEAD;
  std::string names;  // the name buffer up to its first double NUL
  ULONG nameLen = 0;
  bool untouched = false;  // the name buffer as it was
};

class DevEvents : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(LogFolder()); }

  std::filesystem::path LogFolder() const { return sim_.root() / "c" / "kivlog"; }
  std::size_t LogCount(const std::string& text) const {
    std::ifstream in(LogFolder() / "kivskflog.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Starts SKF_WaitForDevEvent on another thread and returns once the wait
  // has listed the readers it compares with (its one "readers" line is in
  // the log), so that a change or a cancel made afterwards is one it sees.
  // `capacity` is the name buffer's stated length.
  std::future<WaitResult> StartWait(ULONG capacity = 1024) {
    const std::size_t listed = LogCount("[Kiv_WaitForDevEvent readers]");
    std::future<WaitResult> wait = std::async(std::launch::async, [capacity] {
      WaitResult r;
      char names[1024];
      std::memset(names, '#', sizeof names);
      r.nameLen = capacity;
      r.result = SKF_WaitForDevEvent(names, &r.nameLen, &r.event);
      r.untouched = std::string_view(names, sizeof names) == std::string(sizeof names, '#');
      const std::string_view all(names, sizeof names);
      const std::size_t end = all.find(std::string_view("\0\0", 2));
      if (r.result == SAR_OK && end != std::string_view::npos) r.names = all.substr(0, end + 2);
      return r;
    });
    while (LogCount("[Kiv_WaitForDevEvent readers]") == listed &&
           wait.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    return wait;
  }

  tokensim::testkit::SimFolder sim_;
};

TEST_F(DevEvents, InsertionAndRemovalReportTheReaderName) {
  sim_.insert(kOtherReader);  // stays: the event names the reader that changed
  std::future<WaitResult> wait = StartWait();
  sim_.insert(kReader);
  WaitResult r = wait.get();
  EXPECT_EQ(r.result, SAR_OK);
  EXPECT_EQ(r.event, DEV_EVENT_INSERTED);
  EXPECT_EQ(r.names, kReader + std::string(2, '\0'));
  EXPECT_EQ(r.nameLen, kReader.size() + 2);

  wait = StartWait();
  ASSERT_TRUE(sim_.remove(kReader));
  r = wait.get();
  EXPECT_EQ(r.result, SAR_OK);
  EXPECT_EQ(r.event, DEV_EVENT_REMOVED);
  EXPECT_EQ(r.names, kReader + std::string(2, '\0'));
  EXPECT_EQ(LogCount("[SKF_WaitForDevEvent end...]"), 2u);
}

TEST_F(DevEvents, ReplacementByAReaderOfTheSameNameLengthIsSeen) {
  sim_.insert(kReader);
  std::future<WaitResult> wait = StartWait();
  // One rename: the list changes in one step and keeps its size.
  std::filesystem::rename(sim_.tokenFile(kReader), sim_.tokenFile(kOtherReader));
  const WaitResult r = wait.get();
  EXPECT_EQ(r.result, SAR_OK);
  EXPECT_EQ(r.event, DEV_EVENT_INSERTED);
  EXPECT_EQ(r.names, kOtherReader + std::string(2, '\0'));
}

TEST_F(DevEvents, CancelEndsEveryRunningWait) {
  std::future<WaitResult> first = StartWait();
  std::future<WaitResult> second = StartWait();
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  EXPECT_EQ(first.get().result, SAR_CANCEL_WAIT_ERR);
  EXPECT_EQ(second.get().result, SAR_CANCEL_WAIT_ERR);
  EXPECT_EQ(LogCount("[SKF_WaitForDevEvent end...]"), 0u);
  EXPECT_EQ(LogCount("[SKF_CancelWaitForDevEvent end...]"), 1u);

  // The cancel was used up by those waits: the next one waits for events.
  std::future<WaitResult> third = StartWait();
  sim_.insert(kReader);
  EXPECT_EQ(third.get().result, SAR_OK);
}

TEST_F(DevEvents, CancelBetweenWaitsEndsTheNextWaitOnly) {
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  char names[256] = {};
  ULONG nameLen = 0;
  ULONG event = 0xDEAD;
  EXPECT_EQ(SKF_WaitForDevEvent(names, &nameLen, &event), SAR_CANCEL_WAIT_ERR);
  EXPECT_EQ(event, 0xDEADu);

  std::future<WaitResult> wait = StartWait();
  sim_.insert(kReader);
  const WaitResult r = wait.get();
  EXPECT_EQ(r.result, SAR_OK);
  EXPECT_EQ(r.event, DEV_EVENT_INSERTED);
}

TEST_F(DevEvents, NullOutputsAreRefused) {
  char names[256] = {};
  ULONG event = 0;
  ULONG nameLen = sizeof names;
  EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &nameLen, &event), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WaitForDevEvent(names, &nameLen, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WaitForDevEvent(names, nullptr, &event), SAR_INVALIDPARAMERR);
}

TEST_F(DevEvents, ANameThatDoesNotFitIsNotWritten) {
  std::future<WaitResult> wait = StartWait(kReader.size() + 1);
  sim_.insert(kReader);
  const WaitResult r = wait.get();
  EXPECT_EQ(r.result, SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.nameLen, kReader.size() + 2);
  EXPECT_TRUE(r.untouched);
}

}  // namespace
