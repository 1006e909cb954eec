/*
 * Backs the COS tests with one process-wide fake card. The transport entry point records each
 * command on it and answers from its reply queue, and both log entry points append to its log.
 * Hex, Rep and Cat build expected byte strings. Tests reset the card before each case.
 */
#include "fake_card.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "log/kiv_log.h"
#include "transport/transport.h"

namespace pemberx::testing {

// Function-local static, so every test shares this card and its recorded commands until Reset is
// called.
FakeCard& Card() {
  static FakeCard card;
  return card;
}

Bytes Hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    // Whitespace is skipped anywhere, even between a byte's two digits, so "A B" gives 0xAB.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    // Any other character falls outside 0..15, such as 'G', which gives 16.
    if (v < 0 || v > 15) throw std::invalid_argument("not hex");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex");
  return out;
}

Bytes Rep(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace pemberx::testing

namespace pemberx {

std::uint32_t CCIDKey_Transmit(SCARDHANDLE, std::span<const std::uint8_t> command,
                               std::span<std::uint8_t> answer, std::uint32_t& answerLen) {
  auto& card = testing::Card();
  // Recorded before the reply is examined, so failed exchanges still appear in commands.
  card.commands.emplace_back(command.begin(), command.end());
  answerLen = 0;
  testing::Reply reply;
  if (!card.replies.empty()) {
    reply = std::move(card.replies.front());
    card.replies.pop_front();
  }
  if (reply.sw == kExchangeFailed) return kExchangeFailed;
  // A reply too long for the answer buffer counts as a failed exchange, with answerLen left at 0.
  if (reply.data.size() > answer.size()) return kExchangeFailed;
  std::copy(reply.data.begin(), reply.data.end(), answer.begin());
  answerLen = static_cast<std::uint32_t>(reply.data.size());
  return reply.sw;
}

}  // namespace pemberx

int Kiv_Log(int level, const char*, int, std::string_view message, std::uint32_t value) {
  pemberx::testing::Card().log.push_back({level, std::string(message), value});
  return 0;
}

// Only the title is kept; the bytes are dropped.
int Kiv_LogHex(int level, const char*, int, std::string_view title, std::span<const std::uint8_t>,
               std::uint32_t value) {
  pemberx::testing::Card().log.push_back({level, std::string(title), value});
  return 0;
}
