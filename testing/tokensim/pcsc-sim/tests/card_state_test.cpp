// The state file of a token is read only when another writer replaced it
// and written only when a command changed the card; an empty reader is
// listed, reported empty and refuses connections.
#include <sys/stat.h>

#include <string>

#include "sim_test_support.h"

namespace pcscsim_test {
namespace {

struct FileId {
  ino_t inode = 0;
  off_t size = 0;
  bool operator==(const FileId&) const = default;
};

FileId idOf(const std::filesystem::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return {st.st_ino, st.st_size};
}

// A command that leaves the card as it is keeps its file; one that changes
// the card replaces it, and the next process sees the change.
TEST_F(SimTest, TheStateFileIsWrittenOnlyWhenTheCardChanged) {
  sim.insert(kReader);
  const SCARDHANDLE card = connect(context());
  const auto file = sim.tokenFile(kReader);
  // The first exchange may note the card's volatile state; from then on a
  // device information query changes nothing.
  ASSERT_EQ(statusWord(transmit(card, kGetDevInfo).bytes), 0x9000);
  const FileId before = idOf(file);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(statusWord(transmit(card, kGetDevInfo).bytes), 0x9000);
  EXPECT_EQ(idOf(file), before);
  // A challenge is card state: the file is replaced.
  ASSERT_EQ(statusWord(transmit(card, kGetRandom8).bytes), 0x9000);
  EXPECT_NE(idOf(file).inode, before.inode);
}

// Another writer's state is used at once: the card a test put in the
// reader meanwhile (a new label), seen by the next exchange of a handle
// that reconnects.
TEST_F(SimTest, AStateReplacedByAnotherWriterIsRead) {
  sim.insert(kReader, {.serial = "FIRST-SERIAL"});
  const SCARDCONTEXT c = context();
  SCARDHANDLE card = connect(c);
  const Answer first = transmit(card, kGetDevInfo);
  ASSERT_EQ(statusWord(first.bytes), 0x9000);
  const auto has = [](const Bytes& b, std::string_view text) {
    return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
  };
  EXPECT_TRUE(has(first.bytes, "FIRST-SERIAL"));
  sim.insert(kReader, {.serial = "SECOND-SERIAL"});
  DWORD protocol = 0;
  ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &protocol),
            SCARD_S_SUCCESS);
  const Answer second = transmit(card, kGetDevInfo);
  ASSERT_EQ(statusWord(second.bytes), 0x9000);
  EXPECT_TRUE(has(second.bytes, "SECOND-SERIAL"));
}

// An empty reader beside a token reader: listed in name order, reported
// empty, connections refused and counted; a token put in makes it a token
// reader, taken out it is empty again.
TEST_F(SimTest, AnEmptyReaderIsListedAndRefusesConnections) {
  const std::string empty = "QMX CCID KEY 0 00 01";
  sim.insert(kReader);
  sim.addEmptyReader(empty);
  const SCARDCONTEXT c = context();
  char list[256] = {};
  DWORD length = sizeof list;
  ASSERT_EQ(SCardListReaders(c, nullptr, list, &length), SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(list, length), std::string(kReader) + '\0' + empty + '\0' + '\0');

  SCARD_READERSTATE states[] = {{}, {}};
  states[0].szReader = kReader;
  states[1].szReader = empty.c_str();
  ASSERT_EQ(SCardGetStatusChange(c, 0, states, 2), SCARD_S_SUCCESS);
  EXPECT_EQ(states[0].dwEventState, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
  EXPECT_EQ(states[1].dwEventState, static_cast<DWORD>(SCARD_STATE_EMPTY | SCARD_STATE_CHANGED));

  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  EXPECT_EQ(SCardConnect(c, empty.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(SCardConnect(c, empty.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(sim.refusedConnects(empty), 2u);

  sim.insert(empty);
  card = connect(c, empty.c_str());
  EXPECT_EQ(statusWord(transmit(card, kGetDevInfo).bytes), 0x9000);
  EXPECT_EQ(sim.refusedConnects(empty), 2u);
  ASSERT_TRUE(sim.remove(empty));
  length = sizeof list;
  ASSERT_EQ(SCardListReaders(c, nullptr, list, &length), SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(list, length), std::string(kReader) + '\0' + empty + '\0' + '\0');
}

}  // namespace
}  // namespace pcscsim_test
