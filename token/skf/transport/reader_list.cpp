// Listing and filtering the token readers.
#include "reader_list.h"

#include "kiv_log.h"
#include "pcsc_context.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace pemberx {

// Makes two calls: the first gets the needed length with no buffer, and the second fills the
// caller's fixed buffer. A list that would not fit is reported as a failed read with
// SCARD_E_INSUFFICIENT_BUFFER rather than being read cut short.
ListResult ReadReaderList(SCARDCONTEXT context, ReaderListBuffer& buffer) {
  ListResult result;
  DWORD needed = 0;
  result.rv = SCardListReaders(context, nullptr, nullptr, &needed);
  if (result.rv != SCARD_S_SUCCESS) {
    result.failedStep = ListStep::length;
    return result;
  }
  DWORD length = static_cast<DWORD>(buffer.size());
  if (needed > length) {
    result.failedStep = ListStep::read;
    result.rv = SCARD_E_INSUFFICIENT_BUFFER;
    return result;
  }
  result.rv = SCardListReaders(context, nullptr, buffer.data(), &length);
  if (result.rv != SCARD_S_SUCCESS) {
    result.failedStep = ListStep::read;
    return result;
  }
  // Clamped so the length handed on never exceeds the buffer, whatever the second call wrote back
  // into length.
  result.length = std::min<DWORD>(length, static_cast<DWORD>(buffer.size()));
  return result;
}

// Names are copied out before list is rewritten in place, so no name is overwritten before it is
// read. Example: readers A and B with B empty give A NUL B NUL NUL (5 bytes), which becomes A NUL
// NUL, and 3 is returned.
DWORD DropEmptyReaders(SCARDCONTEXT context, std::span<char> list, DWORD length) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < length) {
    const std::size_t nameLength = ::strnlen(list.data() + pos, length - pos);
    // An empty name is the list's closing NUL. strnlen is bounded by the remaining length, so an
    // unterminated tail cannot run past length.
    if (nameLength == 0) break;
    names.emplace_back(list.data() + pos, nameLength);
    pos += nameLength + 1;
  }
  if (names.empty()) return length;
  std::vector<SCARD_READERSTATE> states(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    states[i].szReader = names[i].c_str();
    states[i].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  // From the unaware state every reader reports at once: no wait.
  if (SCardGetStatusChange(context, 0, states.data(), static_cast<DWORD>(states.size())) !=
      SCARD_S_SUCCESS) {
    return length;
  }
  std::size_t written = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if ((states[i].dwEventState & SCARD_STATE_EMPTY) != 0) {
      KIV_LOG_DEBUG("empty reader skipped", 0);
      KIV_LOG_DEBUG(names[i], 0);
      continue;
    }
    std::memcpy(list.data() + written, names[i].data(), names[i].size());
    written += names[i].size();
    list[written++] = '\0';
  }
  // With every reader empty the result is 0, not a lone NUL.
  if (written == 0) return 0;
  list[written++] = '\0';
  return static_cast<DWORD>(written);
}

// A failed status query yields false, so a reader PC/SC cannot describe is not reported empty.
bool ReaderEmpty(SCARDCONTEXT context, const char* reader) {
  SCARD_READERSTATE state{};
  state.szReader = reader;
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  return SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS &&
         (state.dwEventState & SCARD_STATE_EMPTY) != 0;
}

std::uint32_t CCIDKey_FilterReaders(std::span<char> out, std::span<const char> readers) {
  std::size_t firstLength = ::strnlen(readers.data(), readers.size());
  // Logs the first name and the whole input length, NULs included.
  KIV_LOG_DEBUG(std::string_view(readers.data(), firstLength),
                static_cast<std::uint32_t>(readers.size()));

  std::size_t written = 0;
  std::size_t pos = 0;
  while (pos < readers.size()) {
    std::size_t nameLength = ::strnlen(readers.data() + pos, readers.size() - pos);
    if (nameLength == 0) break;  // the list's closing NUL
    // Matching is by substring, so a reader whose name contains kTokenReaderText anywhere is kept.
    std::string_view name(readers.data() + pos, nameLength);
    pos += nameLength + 1;
    if (name.find(kTokenReaderText) == std::string_view::npos) continue;
    // Room for the name, its NUL and the list's closing NUL.
    if (written + nameLength + 2 > out.size()) continue;
    // A name that does not fit is skipped, not treated as the end, because a shorter later name
    // may still fit. Example: a 10-byte out holds an 8-character name (0+8+2=10) but not a
    // 9-character one.
    std::memcpy(out.data() + written, name.data(), nameLength);
    written += nameLength;
    out[written++] = '\0';
  }
  if (written == 0) return 0;
  out[written++] = '\0';
  return static_cast<std::uint32_t>(written);
}

std::uint32_t CCIDKey_EnumDev(std::span<char> list, std::uint32_t& size) {
  KIV_LOG_DEBUG("CCIDKey_EnumDev begin.", 0);
  // size is zeroed first so every early return leaves it at 0.
  size = 0;
  ReaderListBuffer readers{};
  ListResult listed;
  {
    // The context lives only in this block. ContextOwner releases it on each early return and at
    // the block's close, before the end log.
    ContextOwner context;
    LONG rv = context.Establish(false);
    if (rv != SCARD_S_SUCCESS) {
      KIV_LOG_DEBUG("SCardEstablishContext", static_cast<std::uint32_t>(rv));
      return 0;
    }
    listed = ReadReaderList(context.get(), readers);
    if (listed.failedStep != ListStep::ok) {
      KIV_LOG_DEBUG("SCardListReaders", static_cast<std::uint32_t>(listed.rv));
      return 0;
    }
    // Only readers holding a token are devices: an empty reader is never
    // connected to.
    size = CCIDKey_FilterReaders(list, std::span<const char>(readers.data(), listed.length));
    if (size != 0) size = DropEmptyReaders(context.get(), list, size);
  }
  KIV_LOG_DEBUG("CCIDKey_EnumDev end.", size);
  // The result is always 0; success shows only in size.
  return 0;
}

std::uint32_t COS_EnumDev(std::span<char> list, std::uint32_t& size) {
  KIV_LOG_DEBUG("COS_EnumDev begin.", 0);
  std::uint32_t rv = CCIDKey_EnumDev(list, size);
  KIV_LOG_DEBUG("COS_EnumDev end.", rv);
  return rv;
}

}  // namespace pemberx
