// Injected faults: a text file of lines, one fault each, taken in order by the
// operation they concern and removed once used. The caller holds the folder
// lock while it takes one.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace pcscsim {

enum class FaultKind {
  answerGetResponse,  // "answer getresponse": 61xx, then GET RESPONSE
  answerWrongLength,  // "answer wronglength": 6Cxx, then a resend
  answerShort,        // "answer short N": N answer bytes, the card does nothing
  answerStatus,       // "answer status XXXX [INS]": only that status word, the card does nothing
  transmitError,      // "transmit-error 0xHEX"
  connectError,       // "connect-error 0xHEX"
  connectSharing,     // "connect-sharing N": N connects see a sharing violation
  establishError,     // "establish-error 0xHEX"
  listError,          // "list-error 0xHEX"
  pull,               // "pull [INS]": the token is taken out before the command reaches it
};

struct Fault {
  FaultKind kind;
  unsigned long value = 0;  // the PC/SC code, N, or the status word
  std::optional<unsigned char> ins = std::nullopt;  // answer status, pull: the instruction byte it waits for
  unsigned long after = 0;  // "... after N": N operations it concerns pass before it acts
};

// Reads one line; nullopt when it names no fault.
std::optional<Fault> parseFault(std::string_view line);

// Takes the first line of one of `kinds` out of `file`. "connect-sharing N"
// stays in the file as "connect-sharing N-1" until N reaches 0. A fault
// with an instruction byte is taken only by a command `ins` of that byte.
// A line ending "after N" is passed over by N operations it concerns (it
// stays as "after N-1", and those operations take no fault) before it acts.
std::optional<Fault> takeFault(const std::filesystem::path& file, std::initializer_list<FaultKind> kinds,
                               std::optional<unsigned char> ins = std::nullopt);

}  // namespace pcscsim
