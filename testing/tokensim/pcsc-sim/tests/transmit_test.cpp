// Card handles: connect, exchanges, status, transactions, removal and the trace.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "sim_test_support.h"

namespace pcscsim_test {
namespace {

using tokensim::testkit::TraceLine;

// GET RESPONSE for 8 bytes: it fetches an answer that a 61 08 reply held back.
const Bytes kGetResponse8 = {0x00, 0xC0, 0x00, 0x00, 0x08};

// Byte-wise search for ASCII text in an answer.
bool contains(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Whether another open file description could take the folder lock now
// (flock locks of two descriptions conflict even inside one process).
bool folderLockFree(const std::filesystem::path& dir) {
  // A descriptor that cannot be opened counts as "not free". LOCK_NB makes a held lock fail at
  // once instead of blocking, and closing the descriptor releases any lock taken here.
  const int fd = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(SimTest, ConnectTransmitDisconnect) {
  tokensim::FactorySettings settings;
  // A known serial, so the device info can be checked for it.
  settings.serial = "SIMTEST0000042";
  sim.insert(kReader, settings);
  const SCARDCONTEXT c = context();
  const SCARDHANDLE card = connect(c);

  const Answer random1 = transmit(card, kGetRandom8);
  const Answer random2 = transmit(card, kGetRandom8);
  ASSERT_EQ(random1.result, SCARD_S_SUCCESS);
  ASSERT_EQ(random1.bytes.size(), 10u);
  EXPECT_EQ(statusWord(random1.bytes), 0x9000);
  ASSERT_EQ(random2.bytes.size(), 10u);
  EXPECT_NE(random1.bytes, random2.bytes);

  // Two length bytes, the 294-byte record, the status word.
  const Answer info = transmit(card, kGetDevInfo);
  ASSERT_EQ(info.result, SCARD_S_SUCCESS);
  // 294 is 0x0126, which matches the length bytes 01 26.
  ASSERT_EQ(info.bytes.size(), 2u + 294u + 2u);
  EXPECT_EQ(info.bytes[0], 0x01);
  EXPECT_EQ(info.bytes[1], 0x26);
  EXPECT_EQ(statusWord(info.bytes), 0x9000);
  EXPECT_TRUE(contains(info.bytes, "SIMTEST0000042"));

  EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  // After the disconnect, the handle is invalid for both transmit and a second disconnect.
  EXPECT_EQ(transmit(card, kGetRandom8).result, SCARD_E_INVALID_HANDLE);
  EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

TEST_F(SimTest, ConnectRefusals) {
  sim.insert(kReader);
  const SCARDCONTEXT c = context();
  struct Case {
    const char* what;
    SCARDCONTEXT context;
    const char* reader;
    DWORD share;
    DWORD protocols;
    LONG expected;
  } cases[] = {
      {"unknown reader", c, "QMX CCID KEY 0 09 00", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_UNKNOWN_READER},
      {"prefix of a reader", c, "QMX CCID KEY 0", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_UNKNOWN_READER},
      {"path in the name", c, "../x", SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_UNKNOWN_READER},
      {"T=0 only", c, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, SCARD_E_PROTO_MISMATCH},
      {"direct", c, kReader, SCARD_SHARE_DIRECT, SCARD_PROTOCOL_T1, SCARD_E_INVALID_VALUE},
      {"bad context", c + 1000, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_E_INVALID_HANDLE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnect(k.context, k.reader, k.share, k.protocols, &card, &protocol), k.expected);
  }
}

TEST_F(SimTest, ExclusiveConnectionsExcludeOthersInThisProcess) {
  sim.insert(kReader);
  const SCARDCONTEXT c = context();
  // An exclusive handle blocks any other connect. Once it is gone, a shared handle in turn blocks
  // an exclusive connect.
  const SCARDHANDLE exclusive = connect(c, kReader, SCARD_SHARE_EXCLUSIVE);
  SCARDHANDLE other = 0;
  DWORD protocol = 0;
  EXPECT_EQ(SCardConnect(c, kReader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &other, &protocol),
            SCARD_E_SHARING_VIOLATION);
  ASSERT_EQ(SCardDisconnect(exclusive, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  other = connect(c);
  SCARDHANDLE third = 0;
  EXPECT_EQ(SCardConnect(c, kReader, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &third, &protocol),
            SCARD_E_SHARING_VIOLATION);
}

TEST_F(SimTest, AnswerLargerThanTheBufferIsRefused) {
  sim.insert(kReader);
  const SCARDHANDLE card = connect(context());
  Bytes buffer(9);
  DWORD length = static_cast<DWORD>(buffer.size());
  // A 9-byte buffer is too small for the 10-byte answer. length is set to the 10 bytes needed, and
  // exactly 10 bytes of room is enough.
  EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T1, kGetRandom8.data(), kGetRandom8.size(), nullptr, buffer.data(), &length),
            SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(transmit(card, kGetRandom8, 10).bytes.size(), 10u);
  // A T=0 protocol header on a T=1 handle is refused.
  EXPECT_EQ(SCardTransmit(card, SCARD_PCI_T0, kGetRandom8.data(), kGetRandom8.size(), nullptr, buffer.data(), &length),
            SCARD_E_PROTO_MISMATCH);
}

TEST_F(SimTest, StatusReportsReaderProtocolAndAtr) {
  sim.insert(kReader);
  const SCARDHANDLE card = connect(context());
  char name[64];
  DWORD nameLength = sizeof name;
  DWORD state = 0;
  DWORD protocol = 0;
  BYTE atr[MAX_ATR_SIZE];
  DWORD atrLength = sizeof atr;
  ASSERT_EQ(SCardStatus(card, name, &nameLength, &state, &protocol, atr, &atrLength), SCARD_S_SUCCESS);
  // The reported length includes the terminating NUL: 20 characters plus 1 makes 21.
  EXPECT_EQ(std::string(name, nameLength), std::string(kReader) + '\0');
  EXPECT_TRUE(state & SCARD_PRESENT);
  EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
  const auto expectedAtr = tokensim::Card::atr();
  EXPECT_EQ(Bytes(atr, atr + atrLength), Bytes(expectedAtr.begin(), expectedAtr.end()));

  char* allocated = nullptr;
  nameLength = SCARD_AUTOALLOCATE;
  // With SCARD_AUTOALLOCATE, the buffer argument is the address of a pointer that receives memory,
  // which SCardFreeMemory then releases.
  ASSERT_EQ(SCardStatus(card, reinterpret_cast<char*>(&allocated), &nameLength, nullptr, nullptr, nullptr, nullptr),
            SCARD_S_SUCCESS);
  EXPECT_STREQ(allocated, kReader);
  SCardFreeMemory(0, allocated);

  // A 3-byte buffer is refused, and nameLength is set to the 21 bytes needed.
  nameLength = 3;
  EXPECT_EQ(SCardStatus(card, name, &nameLength, nullptr, nullptr, nullptr, nullptr), SCARD_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(nameLength, std::string(kReader).size() + 1);
}

TEST_F(SimTest, RemovalWhileConnected) {
  sim.insert(kReader);
  const SCARDCONTEXT c = context();
  const SCARDHANDLE card = connect(c);
  ASSERT_EQ(transmit(card, kGetRandom8).result, SCARD_S_SUCCESS);

  // After the removal, every call on the handle reports the card as removed. Listing finds no
  // reader, and a reconnect finds the reader unavailable.
  ASSERT_TRUE(sim.remove(kReader));
  EXPECT_EQ(transmit(card, kGetRandom8).result, SCARD_W_REMOVED_CARD);
  DWORD state = 0;
  EXPECT_EQ(SCardStatus(card, nullptr, nullptr, &state, nullptr, nullptr, nullptr), SCARD_W_REMOVED_CARD);
  EXPECT_EQ(SCardBeginTransaction(card), SCARD_W_REMOVED_CARD);
  DWORD size = 0;
  EXPECT_EQ(SCardListReaders(c, nullptr, nullptr, &size), SCARD_E_NO_READERS_AVAILABLE);
  DWORD protocol = 0;
  EXPECT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
            SCARD_E_READER_UNAVAILABLE);
  EXPECT_FALSE(std::filesystem::exists(sim.tokenFile(kReader))) << "the sim brought the token back";

  // A token put back is a new card: the old handle stays dead until reconnected.
  sim.insert(kReader);
  EXPECT_EQ(transmit(card, kGetRandom8).result, SCARD_W_REMOVED_CARD);
  ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
            SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(card, kGetRandom8).result, SCARD_S_SUCCESS);
  EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

// A token pulled and put back (or replaced) between two calls of a handle
// is a new card all the same: the handle did not see the reader empty, yet
// it answers SCARD_W_REMOVED_CARD until it reconnects. A new handle works.
TEST_F(SimTest, TokenPulledAndPutBackUnseenIsStillANewCard) {
  // "Replaced in place" inserts over the existing token without removing it. That still counts as
  // a new card for handles opened before.
  for (const bool pull : {true, false}) {
    SCOPED_TRACE(pull ? "pulled and put back" : "replaced in place");
    sim.insert(kReader);
    const SCARDCONTEXT c = context();
    const SCARDHANDLE card = connect(c);
    ASSERT_EQ(transmit(card, kGetRandom8).result, SCARD_S_SUCCESS);
    if (pull) {
      ASSERT_TRUE(sim.remove(kReader));
    }
    sim.insert(kReader);
    EXPECT_EQ(transmit(card, kGetRandom8).result, SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardBeginTransaction(card), SCARD_W_REMOVED_CARD);
    const SCARDHANDLE fresh = connect(c);
    EXPECT_EQ(transmit(fresh, kGetRandom8).result, SCARD_S_SUCCESS);
    DWORD protocol = 0;
    ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(transmit(card, kGetRandom8).result, SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(fresh, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }
}

TEST_F(SimTest, RemovalInsideATransaction) {
  sim.insert(kReader);
  const SCARDHANDLE card = connect(context());
  ASSERT_EQ(SCardBeginTransaction(card), SCARD_S_SUCCESS);
  // Ending the transaction reports the removal, yet the folder lock is released, and the
  // disconnect still succeeds.
  ASSERT_TRUE(sim.remove(kReader));
  EXPECT_EQ(transmit(card, kGetRandom8).result, SCARD_W_REMOVED_CARD);
  EXPECT_EQ(SCardEndTransaction(card, SCARD_LEAVE_CARD), SCARD_W_REMOVED_CARD);
  EXPECT_TRUE(folderLockFree(sim.dir()));
  EXPECT_EQ(SCardDisconnect(card, SCARD_RESET_CARD), SCARD_S_SUCCESS);
}

TEST_F(SimTest, TransactionsHoldTheFolderLockAndNest) {
  sim.insert(kReader);
  const SCARDHANDLE card = connect(context());
  // Ending a transaction that was never begun is refused.
  EXPECT_EQ(SCardEndTransaction(card, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);

  ASSERT_EQ(SCardBeginTransaction(card), SCARD_S_SUCCESS);
  EXPECT_FALSE(folderLockFree(sim.dir()));
  // Transactions nest. The lock stays held until the second end, and a third end is refused.
  ASSERT_EQ(SCardBeginTransaction(card), SCARD_S_SUCCESS);
  EXPECT_EQ(transmit(card, kGetRandom8).result, SCARD_S_SUCCESS);
  EXPECT_EQ(SCardEndTransaction(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_FALSE(folderLockFree(sim.dir()));
  EXPECT_EQ(SCardEndTransaction(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_TRUE(folderLockFree(sim.dir()));
  EXPECT_EQ(SCardEndTransaction(card, SCARD_LEAVE_CARD), SCARD_E_NOT_TRANSACTED);

  // An exchange outside a transaction holds the lock only while it runs.
  EXPECT_EQ(transmit(card, kGetRandom8).result, SCARD_S_SUCCESS);
  EXPECT_TRUE(folderLockFree(sim.dir()));

  // Disconnecting gives back what the handle still holds.
  ASSERT_EQ(SCardBeginTransaction(card), SCARD_S_SUCCESS);
  EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  EXPECT_TRUE(folderLockFree(sim.dir()));
}

// A held answer (volatile state) survives "leave" and is lost on a reset.
TEST_F(SimTest, DispositionsResetTheCard) {
  sim.insert(kReader);
  const SCARDCONTEXT c = context();
  struct Case {
    const char* what;
    DWORD disposition;
    std::uint16_t afterwards;
  } cases[] = {
      {"leave", SCARD_LEAVE_CARD, 0x9000},
      {"reset", SCARD_RESET_CARD, 0x6985},
      {"unpower", SCARD_UNPOWER_CARD, 0x6985},
  };
  // The first handle leaves a held 61 08 answer. A second handle's GET RESPONSE then gets 9000 if
  // the answer survived the disposition, or 6985 if it was cleared.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const SCARDHANDLE first = connect(c);
    sim.addFault(kReader, "answer getresponse");
    ASSERT_EQ(transmit(first, kGetRandom8).bytes, (Bytes{0x61, 0x08}));
    EXPECT_EQ(SCardDisconnect(first, k.disposition), SCARD_S_SUCCESS);
    const SCARDHANDLE second = connect(c);
    EXPECT_EQ(statusWord(transmit(second, kGetResponse8).bytes), k.afterwards);
    EXPECT_EQ(SCardDisconnect(second, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
  }

  const SCARDHANDLE card = connect(c);
  sim.addFault(kReader, "answer getresponse");
  ASSERT_EQ(transmit(card, kGetRandom8).bytes, (Bytes{0x61, 0x08}));
  DWORD protocol = 0;
  // A reconnect with SCARD_RESET_CARD also clears the held answer.
  ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, &protocol),
            SCARD_S_SUCCESS);
  EXPECT_EQ(statusWord(transmit(card, kGetResponse8).bytes), 0x6985);
}

TEST_F(SimTest, TraceRecordsTheExactBytes) {
  sim.insert(kReader);
  sim.insert("QMX CCID KEY 0 01 00");
  const SCARDCONTEXT c = context();
  const SCARDHANDLE card = connect(c);
  const SCARDHANDLE otherCard = connect(c, "QMX CCID KEY 0 01 00");
  ASSERT_EQ(transmit(card, kGetDevInfo).result, SCARD_S_SUCCESS);  // before the trace: not recorded

  // Only exchanges after this call, and only those on this reader, are recorded. A command the
  // card refuses is recorded with its error reply.
  sim.enableTrace(kReader);
  const Answer random = transmit(card, kGetRandom8);
  ASSERT_EQ(transmit(otherCard, kGetRandom8).result, SCARD_S_SUCCESS);  // another reader: not recorded
  const Bytes unknown = {0x80, 0xEE, 0x00, 0x00, 0x00, 0x00, 0x00};
  const Answer refused = transmit(card, unknown);
  ASSERT_EQ(random.result, SCARD_S_SUCCESS);
  ASSERT_EQ(refused.result, SCARD_S_SUCCESS);
  EXPECT_NE(statusWord(refused.bytes), 0x9000);

  const std::vector<TraceLine> expected = {
      {'>', kGetRandom8}, {'<', random.bytes}, {'>', unknown}, {'<', refused.bytes}};
  EXPECT_EQ(sim.trace(kReader), expected);
}

}  // namespace
}  // namespace pcscsim_test
