/*
 * Tests http::Get against a local HttpServer through a Collector receiver: a whole body, named
 * failures, redirects, the read wait, refusal, cancellation and address checks.
 */
#include "http/http_get.h"
#include "http_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using velk::http::GetError;
using velk::http::GetOptions;

// Collects the body and records the block sizes; refuses lengths above a cap
// and cancels after a number of blocks when asked.
struct Collector : velk::http::Receiver {
  // The defaults accept any length and never cancel.
  uint64_t cap = UINT64_MAX;
  size_t cancel_after = SIZE_MAX;
  uint64_t declared = 0;
  std::vector<uint8_t> body;
  std::vector<size_t> blocks;
  bool Begin(uint64_t length) override {
    declared = length;
    return length <= cap;
  }
  bool Block(std::span<const uint8_t> block) override {
    blocks.push_back(block.size());
    body.insert(body.end(), block.begin(), block.end());
    // With cancel_after 2 the first block returns true (1 < 2) and the second false (2 < 2), so
    // exactly two blocks are recorded.
    return blocks.size() < cancel_after;
  }
};

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // Byte i is i * 7 modulo 256, so an order or offset error changes the compared body.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>((i * 7) & 0xFF);
  return bytes;
}

class HttpGetTest : public ::testing::Test {
 protected:
  velk::testing::HttpServer server_{"/nonexistent"};
};

TEST_F(HttpGetTest, WholeBodyArrivesInBlocksOfAtMost1024Bytes) {
  ASSERT_TRUE(server_.running());
  Collector sink;
  auto result = velk::http::Get(server_.Url("/case/ok?size=3000"), GetOptions{}, sink);
  EXPECT_EQ(result.error, GetError::None);
  EXPECT_EQ(result.http_status, 200);
  EXPECT_EQ(result.content_length, 3000u);
  EXPECT_EQ(result.received, 3000u);
  EXPECT_EQ(sink.body, Pattern(3000));
  for (size_t n : sink.blocks) EXPECT_LE(n, velk::http::kBlockSize);
}

TEST_F(HttpGetTest, FailuresAreNamed) {
  ASSERT_TRUE(server_.running());
  struct Case {
    std::string path;
    GetError error;
  } cases[] = {
      {"/case/missing", GetError::Status},
      {"/case/nolength", GetError::NoLength},
      {"/case/empty", GetError::NoLength},
      {"/case/cut?size=4000", GetError::Truncated},
      {"/case/redirect?hops=6", GetError::Redirect},
      {"/case/redirect-https", GetError::Redirect},
  };
  for (const Case& c : cases) {
    Collector sink;
    auto result = velk::http::Get(server_.Url(c.path), GetOptions{}, sink);
    EXPECT_EQ(result.error, c.error) << c.path << ": " << velk::http::ErrorName(result.error);
    // Both checks run in Transfer::Begin before the receiver's Begin, so no byte may reach the
    // sink.
    if (c.error == GetError::Status || c.error == GetError::NoLength) {
      EXPECT_TRUE(sink.body.empty()) << c.path << " handed on a body it should not have";
    }
  }
}

TEST_F(HttpGetTest, RedirectsUpToFiveAreFollowed) {
  ASSERT_TRUE(server_.running());
  Collector sink;
  auto result = velk::http::Get(server_.Url("/case/redirect?hops=5&size=100"), GetOptions{}, sink);
  EXPECT_EQ(result.error, GetError::None);
  EXPECT_EQ(sink.body, Pattern(100));
}

TEST_F(HttpGetTest, ReadWaitEndsASilentBody) {
  ASSERT_TRUE(server_.running());
  Collector sink;
  GetOptions options;
  // With a one-second read wait, the body is expected to stop after 1000 bytes have arrived.
  options.read_wait = std::chrono::milliseconds(1000);
  auto result = velk::http::Get(server_.Url("/case/slow?size=2000&pause=6"), options, sink);
  EXPECT_EQ(result.error, GetError::ReadWait);
  EXPECT_EQ(sink.body.size(), 1000u);
}

TEST_F(HttpGetTest, ReceiverRefusesADeclaredLengthBeforeAnyByte) {
  ASSERT_TRUE(server_.running());
  Collector sink;
  // The cap is 512 MiB and the declared length 600 MiB, so Begin returns false and Get reports
  // Refused before any Block call.
  sink.cap = 512ull * 1024 * 1024;
  auto result = velk::http::Get(server_.Url("/case/huge"), GetOptions{}, sink);
  EXPECT_EQ(result.error, GetError::Refused);
  EXPECT_EQ(sink.declared, 600ull * 1024 * 1024);
  EXPECT_TRUE(sink.body.empty());
}

TEST_F(HttpGetTest, ReceiverCancelsBetweenBlocks) {
  ASSERT_TRUE(server_.running());
  Collector sink;
  sink.cancel_after = 2;
  // 8000 bytes take more than two blocks of 1024, so the cancel takes effect before the body ends.
  auto result = velk::http::Get(server_.Url("/case/ok?size=8000"), GetOptions{}, sink);
  EXPECT_EQ(result.error, GetError::Cancelled);
  EXPECT_EQ(sink.blocks.size(), 2u);
}

TEST(HttpGetAddress, OnlyHttpAddressesAreTried) {
  for (const char* url : {"", "ftp://127.0.0.1/x", "https://127.0.0.1/x", "file:///etc/passwd",
                          "http://"}) {
    Collector sink;
    EXPECT_EQ(velk::http::Get(url, GetOptions{}, sink).error, GetError::BadAddress) << url;
  }
}

TEST(HttpGetAddress, NothingListeningIsAnOpenFailure) {
  // A refused connection falls into FromCurl's default case and reads as Open.
  Collector sink;
  // Port 1 on loopback: nothing listens there in the test environment.
  EXPECT_EQ(velk::http::Get("http://127.0.0.1:1/x", GetOptions{}, sink).error, GetError::Open);
}

}  // namespace
