// CCIDKey_Transmit against a scripted card: this program defines the PC/SC
// calls of an exchange itself, so each answer is exactly what a case needs
// (the answers that a real card would not give included).
#include "transport.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// State shared by the PC/SC replacements below. answers supplies one reply per transmit, and sent
// records each command. transactions counts begins, and openTransactions must be 1 during a
// transmit and 0 once the exchange ends.
struct Script {
  std::deque<Bytes> answers;  // one per transmit, in order
  std::vector<Bytes> sent;
  int transactions = 0;
  int openTransactions = 0;
};
Script g_script;

}  // namespace

extern "C" {
// Counting each begin lets the test require one transaction per command sent, so one transaction
// is opened and closed around every transmit.
LONG SCardBeginTransaction(SCARDHANDLE) {
  ++g_script.transactions;
  ++g_script.openTransactions;
  return SCARD_S_SUCCESS;
}
// The card must be left as it is. A begin without a matching end leaves openTransactions above
// zero, which the test checks after each case.
LONG SCardEndTransaction(SCARDHANDLE, DWORD disposition) {
  EXPECT_EQ(disposition, static_cast<DWORD>(SCARD_LEAVE_CARD));
  --g_script.openTransactions;
  return SCARD_S_SUCCESS;
}
LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE command, DWORD commandLength,
                   SCARD_IO_REQUEST*, LPBYTE answer, LPDWORD answerLength) {
  // Every transmit must happen inside exactly one open transaction, and the caller must offer
  // kReceiveLimit bytes of room each time.
  EXPECT_EQ(g_script.openTransactions, 1);
  EXPECT_EQ(*answerLength, pemberx::kReceiveLimit);
  g_script.sent.emplace_back(command, command + commandLength);
  // An exhausted queue stands in for a PC/SC failure; the pcsc_error cases rely on this, including
  // the failure of a follow-up GET RESPONSE.
  if (g_script.answers.empty()) return SCARD_E_NOT_TRANSACTED;
  Bytes next = std::move(g_script.answers.front());
  g_script.answers.pop_front();
  std::copy(next.begin(), next.end(), answer);
  *answerLength = static_cast<DWORD>(next.size());
  return SCARD_S_SUCCESS;
}
}

namespace {

// answerCapacity sizes the caller's buffer. The expected data is checked only when result is not
// kExchangeFailed.
struct ExchangeCase {
  const char* name;
  Bytes command;
  std::deque<Bytes> answers;
  std::size_t answerCapacity;
  std::uint32_t result;
  std::vector<Bytes> sent;
  Bytes data;  // expected data, when result is no failure
};

// ISO 7816 extended encodings: header, then 00 00 04 as Le = 4. kCase4 has Lc = 2, data AA BB and
// Le 00 00; kCase3 has Lc and data with no Le.
const Bytes kCase2 = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x04};
const Bytes kCase4 = {0x80, 0x26, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x00};
const Bytes kCase3 = {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB};

TEST(ScriptedCard, AnswerProceduresAndMalformedAnswers) {
  // Each case queues the card's answers and gives the expected status word or kExchangeFailed, the
  // expected commands sent, and the expected data. A 61 xx answer is followed by one GET RESPONSE
  // with Le xx, and a second 61 02 comes back as the status. A 6C xx answer resends the command
  // with Le xx: short 02 for kCase2, extended 00 03 for kCase4, and 00 01 appended to kCase3 even
  // though it had no Le. Data longer than the buffer fails, but data that fills a 4-byte buffer
  // succeeds without the status word.
  const ExchangeCase cases[] = {
      {"direct", kCase2, {{1, 2, 3, 4, 0x90, 0x00}}, 64, 0x9000, {kCase2}, {1, 2, 3, 4}},
      {"status_only", kCase2, {{0x6A, 0x82}}, 64, 0x6A82, {kCase2}, {}},
      {"get_response", kCase2, {{0x61, 0x04}, {5, 6, 7, 8, 0x90, 0x00}}, 64, 0x9000,
       {kCase2, {0x00, 0xC0, 0x00, 0x00, 0x04}}, {5, 6, 7, 8}},
      {"one_round_only", kCase2, {{0x61, 0x04}, {0x61, 0x02}}, 64, 0x6102,
       {kCase2, {0x00, 0xC0, 0x00, 0x00, 0x04}}, {}},
      {"wrong_length_case2", kCase2, {{0x6C, 0x02}, {9, 9, 0x90, 0x00}}, 64, 0x9000,
       {kCase2, {0x80, 0x50, 0x00, 0x00, 0x02}}, {9, 9}},
      {"wrong_length_case4", kCase4, {{0x6C, 0x03}, {1, 2, 3, 0x90, 0x00}}, 64, 0x9000,
       {kCase4, {0x80, 0x26, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x03}}, {1, 2, 3}},
      {"wrong_length_case3", kCase3, {{0x6C, 0x01}, {7, 0x90, 0x00}}, 64, 0x9000,
       {kCase3, {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x01}}, {7}},
      {"answer_of_one_byte", kCase2, {{0x90}}, 64, pemberx::kExchangeFailed, {kCase2}, {}},
      {"empty_answer", kCase2, {{}}, 64, pemberx::kExchangeFailed, {kCase2}, {}},
      {"short_after_get_response", kCase2, {{0x61, 0x04}, {0x90}}, 64, pemberx::kExchangeFailed,
       {kCase2, {0x00, 0xC0, 0x00, 0x00, 0x04}}, {}},
      {"data_larger_than_buffer", kCase2, {{1, 2, 3, 4, 5, 0x90, 0x00}}, 4, pemberx::kExchangeFailed,
       {kCase2}, {}},
      {"empty_buffer_status_only", kCase2, {{0x90, 0x00}}, 0, 0x9000, {kCase2}, {}},
      {"data_fits_status_does_not", kCase2, {{1, 2, 3, 4, 0x90, 0x00}}, 4, 0x9000, {kCase2}, {1, 2, 3, 4}},
      {"pcsc_error", kCase2, {}, 64, pemberx::kExchangeFailed, {kCase2}, {}},
      {"pcsc_error_on_get_response", kCase2, {{0x61, 0x04}}, 64, pemberx::kExchangeFailed,
       {kCase2, {0x00, 0xC0, 0x00, 0x00, 0x04}}, {}},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the shared script keeps one case's leftover answers or counts from leaking into
    // the next.
    g_script = Script{};
    g_script.answers = c.answers;
    // Filling with 0xEE and seeding the length with 0xDEAD reveals any byte or length the call
    // writes.
    Bytes answer(c.answerCapacity, 0xEE);
    std::uint32_t answerLen = 0xDEAD;
    EXPECT_EQ(pemberx::CCIDKey_Transmit(1, c.command, answer, answerLen), c.result);
    EXPECT_EQ(g_script.sent, c.sent);
    // The number of transactions must equal the number of commands, so each command sent,
    // including GET RESPONSE and a resend, runs in its own transaction.
    EXPECT_EQ(g_script.transactions, static_cast<int>(c.sent.size()));
    EXPECT_EQ(g_script.openTransactions, 0);
    // On failure the caller's length and buffer must be left exactly as they were.
    if (c.result == pemberx::kExchangeFailed) {
      EXPECT_EQ(answerLen, 0xDEADu);
      EXPECT_EQ(answer, Bytes(c.answerCapacity, 0xEE));  // nothing copied
    } else {
      ASSERT_EQ(answerLen, c.data.size());
      EXPECT_EQ(Bytes(answer.begin(), answer.begin() + answerLen), c.data);
    }
  }
}

}  // namespace
