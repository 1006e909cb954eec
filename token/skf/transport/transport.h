// PC/SC reader transport: finds the token readers, opens a shared connection
// to one and exchanges one APDU, completing the 61xx and 6Cxx procedures.
#pragma once

#include <winscard.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace pemberx {

// The text a PC/SC reader name must contain to be a token reader.
inline constexpr std::string_view kTokenReaderText = "QMX CCID KEY 0";
// Size of the buffer the system's reader list is read into.
inline constexpr std::size_t kReaderListSize = 4096;
// One exchange receives at most this many bytes (answer and status word).
inline constexpr std::size_t kReceiveLimit = 16384;
// The most answer data one exchange can bring: the limit less the status word.
inline constexpr std::size_t kMaxAnswerDataLen = kReceiveLimit - 2;
// Result of an exchange that PC/SC (or a malformed answer) failed.
inline constexpr std::uint32_t kExchangeFailed = 0xFFFFFFFFu;
// Result of an exchange on a connection whose card was taken out or reset
// since it was made: the card behind it is gone (or another one), and only a
// new connection reaches the token in the reader.
inline constexpr std::uint32_t kCardGone = 0xFFFFFFFEu;

// A connection: the context it was made under and the card handle.
struct Connection {
  SCARDCONTEXT context = 0;
  SCARDHANDLE card = 0;
};

// Writes the token readers holding a card as a multi-string into `list` (capacity
// list.size(), at least kReaderListSize) and its length, every NUL counted,
// into `size` (0 when there is none). Always returns 0.
std::uint32_t CCIDKey_EnumDev(std::span<char> list, std::uint32_t& size);

// Keeps the names of `readers` that contain kTokenReaderText, written from
// the start of `out`; returns the length of the kept multi-string (0 when
// nothing was kept). Names that would overflow `out` are dropped.
std::uint32_t CCIDKey_FilterReaders(std::span<char> out, std::span<const char> readers);

// The connection to the reader named exactly `name`; false when none.
bool CCIDKey_Open(std::string_view name, Connection& connection);
// The same; `empty` tells a reader that PC/SC reports without a card (no
// connect was tried).
bool CCIDKey_Open(std::string_view name, Connection& connection, bool& empty);

// Sends `command` and receives the answer data into `answer` (capacity
// answer.size()); `answerLen` receives the count of data bytes before the
// status word. Returns the status word, kCardGone when the card was taken
// out or reset since the connection was made, or kExchangeFailed when PC/SC
// failed otherwise, the answer was shorter than two bytes, or it did not fit.
std::uint32_t CCIDKey_Transmit(SCARDHANDLE card, std::span<const std::uint8_t> command,
                               std::span<std::uint8_t> answer, std::uint32_t& answerLen);

std::uint32_t COS_EnumDev(std::span<char> list, std::uint32_t& size);
// CCIDKey_Open, and once more after 100 ms when that gives no connection
// (not for an empty reader).
bool COS_OpenDev(std::string_view name, Connection& connection);
// Disconnects (leaving the card) and releases the context; the PC/SC result.
LONG COS_CloseDev(const Connection& connection);

}  // namespace pemberx
