// Reading the system's reader list into the fixed-size list buffer.
#pragma once

#include "transport.h"

#include <array>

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

}  // namespace pemberx
