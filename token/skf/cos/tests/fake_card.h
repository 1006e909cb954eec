// A test double for the transport and the log: records every command sent
// and every log line, and answers with scripted replies.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pemberx::testing {

using Bytes = std::vector<std::uint8_t>;

struct Reply {
  Bytes data;
  std::uint32_t sw = 0x9000;  // 0xFFFFFFFF: the exchange failed
};

struct LogLine {
  int level;
  std::string message;
  std::uint32_t value;
};

struct FakeCard {
  std::vector<Bytes> commands;  // every command in the order sent
  std::deque<Reply> replies;    // consumed in order; empty: 9000 without data
  std::vector<LogLine> log;

  void Reset() { *this = FakeCard{}; }
  void Answer(Bytes data, std::uint32_t sw = 0x9000) { replies.push_back({std::move(data), sw}); }
};

FakeCard& Card();

// "80 50 00 00" -> bytes.
Bytes Hex(std::string_view text);
// `n` copies of `b`.
Bytes Rep(std::uint8_t b, std::size_t n);
// The parts one after another.
Bytes Cat(std::initializer_list<Bytes> parts);

}  // namespace pemberx::testing
