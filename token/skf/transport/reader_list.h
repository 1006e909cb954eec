// Reading the system's reader list into the fixed-size list buffer.
#pragma once

#include "transport.h"

#include <array>
#include <span>

namespace pemberx {

using ReaderListBuffer = std::array<char, kReaderListSize>;

enum class ListStep { ok, length, read };

struct ListResult {
  ListStep failedStep = ListStep::ok;
  LONG rv = SCARD_S_SUCCESS;
  DWORD length = 0;  // bytes of the multi-string, every NUL counted
};

// Asks for the list length, then reads the list; a list longer than the
// buffer fails the read step.
ListResult ReadReaderList(SCARDCONTEXT context, ReaderListBuffer& buffer);

// Removes from the multi-string `list` (`length` bytes, every NUL counted)
// the readers PC/SC reports empty, asked all at once without waiting; the
// new length (0 when none is left). When PC/SC cannot tell, the list stays.
DWORD DropEmptyReaders(SCARDCONTEXT context, std::span<char> list, DWORD length);

// Whether PC/SC reports the reader empty (no card to connect to).
bool ReaderEmpty(SCARDCONTEXT context, const char* reader);

}  // namespace pemberx
