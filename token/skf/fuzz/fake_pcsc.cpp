#include "fake_pcsc.h"

#include <winscard.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include <time.h>

namespace fakepcsc {
namespace {

// The library may call from its event thread too; one lock keeps the feed
// and the handle sets whole.
std::mutex g_lock;
std::span<const std::uint8_t> g_answers;
std::vector<std::vector<std::uint8_t>> g_sent;
std::set<SCARDCONTEXT> g_contexts;
std::set<SCARDHANDLE> g_cards;
SCARDCONTEXT g_nextContext = 0x1000;
SCARDHANDLE g_nextCard = 0x2000;
Card g_card;
std::vector<std::uint8_t> g_recorded;

// The reader-change script: the bytes, the next one to take, the readers
// listed now (bits as in ScriptReaders) and the call when it is used up.
std::vector<std::uint8_t> g_script;
std::size_t g_scriptNext = 0;
std::uint8_t g_readers = 1;
std::function<void()> g_scriptDone;

// The reader list as a multi-string.
std::vector<char> ReaderList() {
  std::vector<char> list;
  const auto add = [&](std::string_view name) {
    list.insert(list.end(), name.begin(), name.end());
    list.push_back('\0');
  };
  if (g_readers & 1) add(kReader);
  if (g_readers & 2) add("QMX CCID KEY 0 01 00");
  if (g_readers & 4) add("Generic Smart Card Reader 00 00");
  if (list.empty()) list.push_back('\0');
  list.push_back('\0');
  return list;
}

}  // namespace

void Start(std::span<const std::uint8_t> answers) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_answers = answers;
  g_sent.clear();
}

const std::vector<std::vector<std::uint8_t>>& Sent() { return g_sent; }

void ScriptReaders(std::span<const std::uint8_t> script, std::function<void()> done) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_script.assign(script.begin(), script.end());
  g_scriptNext = 0;
  g_readers = 1;
  g_scriptDone = std::move(done);
}

void AnswerWith(Card card) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_card = std::move(card);
  g_recorded.clear();
}

const std::vector<std::uint8_t>& Recorded() { return g_recorded; }

int OpenContexts() {
  std::lock_guard<std::mutex> lock(g_lock);
  return static_cast<int>(g_contexts.size());
}

int OpenCards() {
  std::lock_guard<std::mutex> lock(g_lock);
  return static_cast<int>(g_cards.size());
}

}  // namespace fakepcsc

using namespace fakepcsc;

extern "C" {

LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
  std::lock_guard<std::mutex> lock(g_lock);
  *context = g_nextContext++;
  g_contexts.insert(*context);
  return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT context) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_contexts.erase(context) == 1 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardListReaders(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD size) {
  std::unique_lock<std::mutex> lock(g_lock);
  if (g_contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  // A listing starts with the length query: the script's next readers.
  if (readers == nullptr && !g_script.empty()) {
    if (g_scriptNext < g_script.size()) {
      g_readers = g_script[g_scriptNext++] & 7;
    } else if (g_scriptDone) {
      auto done = std::exchange(g_scriptDone, nullptr);
      lock.unlock();
      done();
      lock.lock();
    }
  }
  const std::vector<char> list = ReaderList();
  if (readers == nullptr) {
    *size = static_cast<DWORD>(list.size());
    return SCARD_S_SUCCESS;
  }
  if (*size < list.size()) {
    *size = static_cast<DWORD>(list.size());
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(readers, list.data(), list.size());
  *size = static_cast<DWORD>(list.size());
  return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT context, LPCSTR reader, DWORD, DWORD, LPSCARDHANDLE card,
                  LPDWORD protocol) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_contexts.count(context) == 0) return SCARD_E_INVALID_HANDLE;
  if (reader == nullptr || kReader != reader) return SCARD_E_UNKNOWN_READER;
  *card = g_nextCard++;
  g_cards.insert(*card);
  if (protocol != nullptr) *protocol = SCARD_PROTOCOL_T1;
  return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE card, DWORD) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_cards.erase(card) == 1 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG SCardBeginTransaction(SCARDHANDLE) { return SCARD_S_SUCCESS; }
LONG SCardEndTransaction(SCARDHANDLE, DWORD) { return SCARD_S_SUCCESS; }

LONG SCardTransmit(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE command, DWORD commandLength,
                   SCARD_IO_REQUEST*, LPBYTE answer, LPDWORD answerLength) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_sent.emplace_back(command, command + commandLength);
  if (g_card) {
    const std::vector<std::uint8_t> reply = g_card(g_sent.back());
    g_recorded.push_back(static_cast<std::uint8_t>(reply.size() >> 8));
    g_recorded.push_back(static_cast<std::uint8_t>(reply.size()));
    g_recorded.insert(g_recorded.end(), reply.begin(), reply.end());
    if (reply.size() > *answerLength) return SCARD_E_INSUFFICIENT_BUFFER;
    std::copy(reply.begin(), reply.end(), answer);
    *answerLength = static_cast<DWORD>(reply.size());
    return SCARD_S_SUCCESS;
  }
  if (g_answers.size() < 2) return SCARD_E_NOT_TRANSACTED;
  const size_t length = size_t{g_answers[0]} << 8 | g_answers[1];
  g_answers = g_answers.subspan(2);
  if (length == 0xFFFF) return SCARD_E_NOT_TRANSACTED;
  const auto bytes = g_answers.first(std::min(length, g_answers.size()));
  g_answers = g_answers.subspan(bytes.size());
  if (bytes.size() > *answerLength) return SCARD_E_INSUFFICIENT_BUFFER;
  std::copy(bytes.begin(), bytes.end(), answer);
  *answerLength = static_cast<DWORD>(bytes.size());
  return SCARD_S_SUCCESS;
}

}  // extern "C"

// The library pauses 100 ms before its one retry of a failed open, which a
// real reader may need; the seam answers at once, so a fuzz run does not
// wait (every failed connect would otherwise cost a tenth of a second).
extern "C" int nanosleep(const struct timespec*, struct timespec*) { return 0; }

