// Opening and closing a connection to a token reader.
#include "kiv_log.h"
#include "pcsc_context.h"
#include "reader_list.h"
#include "transport.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace pemberx {
namespace {

// A sharing violation (another application holds the card exclusively) is
// retried at once, this many connects in all; then it is a failed open.
constexpr int kConnectTries = 50;

// The connect is repeated, with no pause, only while it answers with a sharing violation, up to 50
// times. Any other result, success or error, ends the loop at once. The negotiated protocol is
// discarded.
LONG ConnectShared(SCARDCONTEXT context, const char* reader, SCARDHANDLE& card) {
  LONG rv = SCARD_E_SHARING_VIOLATION;
  for (int attempt = 0; attempt < kConnectTries && rv == SCARD_E_SHARING_VIOLATION; ++attempt) {
    DWORD protocol = 0;
    rv = SCardConnect(context, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                      &card, &protocol);
  }
  return rv;
}

}  // namespace

// The same open with the empty-reader flag thrown away.
bool CCIDKey_Open(std::string_view name, Connection& connection) {
  bool empty = false;
  return CCIDKey_Open(name, connection, empty);
}

bool CCIDKey_Open(std::string_view name, Connection& connection, bool& empty) {
  empty = false;
  KIV_LOG_DEBUG("CCIDKey_Open begin...", 0);
  KIV_LOG_DEBUG(name, 0);
  KIV_LOG_DEBUG("CCIDKey_Open 1", 0);

  // On every false return the context stays with `context`; only a successful open moves it into
  // `connection`.
  ContextOwner context;
  if (context.Establish(true) != SCARD_S_SUCCESS) return false;

  KIV_LOG_DEBUG("CCIDKey_Open 2", 0);
  ReaderListBuffer readers{};
  ListResult listed = ReadReaderList(context.get(), readers);
  // The reader list is read in two steps, the length and then the names, and each failed step is
  // logged differently.
  if (listed.failedStep == ListStep::length) {
    KIV_LOG_DEBUG("SCardListReaders rv", static_cast<std::uint32_t>(listed.rv));
    return false;
  }
  KIV_LOG_DEBUG("CCIDKey_Open 3", 0);
  if (listed.failedStep == ListStep::read) {
    KIV_LOG_DEBUG("SCardListReaders pmszReaders rv", static_cast<std::uint32_t>(listed.rv));
    return false;
  }
  KIV_LOG_DEBUG("CCIDKey_Open 4", 0);
  if (listed.length == 0 || readers[0] == '\0') {
    KIV_LOG_DEBUG("pReader==0", 0);
    return false;
  }

  KIV_LOG_DEBUG("CCIDKey_Open 5", 0);
  std::size_t pos = 0;
  while (pos < listed.length) {
    // The count is bounded by what remains of the list, so a list cut off without its final NUL
    // stays inside `listed.length`. An empty name, the closing NUL, ends the walk.
    std::size_t length = ::strnlen(readers.data() + pos, listed.length - pos);
    if (length == 0) break;
    std::string_view reader(readers.data() + pos, length);
    KIV_LOG_DEBUG(reader, 0);
    // Only an exact match is accepted, not a name that merely contains `name`.
    if (reader == name) {
      KIV_LOG_DEBUG("CCIDKey_Open 8", 0);
      const std::string readerName(reader);
      // A reader without a card returns at once with `empty` set, without trying to connect.
      if (ReaderEmpty(context.get(), readerName.c_str())) {
        KIV_LOG_DEBUG("CCIDKey_Open empty reader", 0);
        empty = true;
        return false;
      }
      SCARDHANDLE card = 0;
      LONG rv = ConnectShared(context.get(), readerName.c_str(), card);
      if (rv != SCARD_S_SUCCESS) {
        KIV_LOG_DEBUG("SCardConnect pReader", static_cast<std::uint32_t>(rv));
        KIV_LOG_DEBUG(reader, static_cast<std::uint32_t>(rv));
        return false;
      }
      KIV_LOG_DEBUG("CCIDKey_Open 6", 0);
      // `connection` is written only here, so a failed open leaves its fields as they were.
      connection.card = card;
      connection.context = context.Release();
      return true;
    }
    // Skips the name and its NUL.
    pos += length + 1;
  }
  KIV_LOG_DEBUG("CCIDKey_Open 7", 0);
  return false;
}

// One more try after 100 ms, unless the first attempt found the reader without a card.
bool COS_OpenDev(std::string_view name, Connection& connection) {
  bool empty = false;
  if (CCIDKey_Open(name, connection, empty)) return true;
  // A reader without a card gets none by waiting this long.
  if (empty) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return CCIDKey_Open(name, connection);
}

// The card is left as it is. The result of the disconnect is returned and the result of the
// release is ignored.
LONG COS_CloseDev(const Connection& connection) {
  LONG rv = SCardDisconnect(connection.card, SCARD_LEAVE_CARD);
  SCardReleaseContext(connection.context);
  return rv;
}

}  // namespace pemberx
