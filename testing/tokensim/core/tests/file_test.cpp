// Files: creation under the application's rights, read and write rights,
// the fixed size of a file, reads beyond its end, the object store written
// in several commands, and the card's space.
#include <algorithm>
#include <numeric>

#include "host_side.h"

namespace tokensim::test {
namespace {

// Tests the card's file commands through the TokenTest fixture, whose application has create
// rights 0x10, so every test that creates a file first verifies the user PIN. The Files fixture
// reads free space and file sizes with u32At, which takes 32-bit little-endian words out of the
// device and file information answers. Most tests build a table of commands with the status word
// each must answer and run it under SCOPED_TRACE. They then read the file back to show that a
// refused command changed nothing. pattern gives large contents that can be told apart, so a store
// mixed from two writes is visible.
std::uint32_t u32At(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// Byte i is seed + 7i + (i >> 8) modulo 256. 7i alone repeats every 256 bytes, so the i >> 8 term
// shifts each 256-byte run by one: byte 0 is seed and byte 256 is seed + 1. As a result, no two
// runs in a file of up to 64 KiB are the same.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Every helper reads an answer that data() has already required to end in 0x9000.
class Files : public TokenTest {
 protected:
  // Free bytes on the card, read at a fixed offset of the device information;
  // FullCardAnswersNoRoom reads the total just before it, at 2 + 214.
  std::uint32_t freeSpace() { return u32At(data(getDevInfo()), 2 + 218); }
  // The first word of the file information answer is the size given at creation, as
  // CreateNeedsTheApplicationsCreateRights checks.
  std::uint32_t sizeOf(std::string_view name) { return u32At(data(getFileInfo(app_, name)), 0); }
  // An ASSERT inside a helper only returns from the helper, so the caller goes on after a failed
  // verify; the test is still marked failed.
  void loginUser() { ASSERT_EQ(verify(kUser, kUserPin), 0x9000); }
};

// Creation is checked against the create rights in the application record (0x10 from
// TokenTest::SetUp). With nothing verified, or with only the administrator verified, the answer is
// 0x6982. The user succeeds, and the same name a second time gets 0x6A92.
TEST_F(Files, CreateNeedsTheApplicationsCreateRights) {
  EXPECT_EQ(sw(createFile(app_, "tokendb", 8192, 0xFF, 0xFF)), 0x6982);
  ASSERT_EQ(verify(kAdmin, kAdminPin), 0x9000);
  EXPECT_EQ(sw(createFile(app_, "tokendb", 8192, 0xFF, 0xFF)), 0x6982)
      << "rights 0x10 are the user's";
  loginUser();
  EXPECT_EQ(sw(createFile(app_, "tokendb", 8192, 0xFF, 0xFF)), 0x9000);
  EXPECT_EQ(sw(createFile(app_, "tokendb", 8192, 0xFF, 0xFF)), 0x6A92);
  // The information answer is the size, the read rights and the write rights, each a 32-bit
  // little-endian word.
  EXPECT_EQ(data(getFileInfo(app_, "tokendb")), cat({le32(8192), le32(0xFF), le32(0xFF)}))
      << "the size it was made with";

  // Each malformed request has its own refusal. createFile data is 32 + 4 + 4 + 4 = 44 bytes, so
  // 43 bytes of attributes is one short.
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } refused[] = {
      {"no such application", createFile({0x7F, 0x7F}, "f", 1, 0xFF, 0xFF), 0x6A88},
      {"empty name", createFile(app_, "", 1, 0xFF, 0xFF), 0x6A86},
      {"size beyond 16 bits", createFile(app_, "f", 0x10000, 0xFF, 0xFF), 0x6A86},
      {"43 bytes of attributes", ext3(0x80, 0x30, app_[0], app_[1], Bytes(43, 'f')), 0x6700},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
  // Only the first file exists afterwards, so none of the refused commands created anything.
  EXPECT_EQ(data(enumFile(app_)), nameList({"tokendb"}));
}

// Each case creates a fresh file with the given rights and fills it with both PINs verified. It
// then resets the card and verifies only the PINs the case names before reading, writing and
// deleting. The rights act as bits: 0x10 for the user, 0x01 for the administrator, 0xFF for anyone
// and 0x00 for no one.
TEST_F(Files, RightsAreCheckedAgainstTheVerifiedPins) {
  const struct {
    const char* what;
    std::uint32_t readRights;
    std::uint32_t writeRights;
    std::uint8_t verified;  // 0 none, 1 user, 2 administrator, 3 both
    std::uint16_t readSw;
    std::uint16_t writeSw;
  } cases[] = {
      {"anyone", 0xFF, 0xFF, 0, 0x9000, 0x9000},
      {"user file, nobody verified", 0x10, 0x10, 0, 0x6982, 0x6982},
      {"user file, user", 0x10, 0x10, 1, 0x9000, 0x9000},
      {"user file, administrator", 0x10, 0x10, 2, 0x6982, 0x6982},
      {"administrator file, user", 0x01, 0x01, 1, 0x6982, 0x6982},
      {"administrator file, administrator", 0x01, 0x01, 2, 0x9000, 0x9000},
      {"either, administrator", 0x11, 0x11, 2, 0x9000, 0x9000},
      {"read anyone, write user, nobody", 0xFF, 0x10, 0, 0x9000, 0x6982},
      {"never", 0x00, 0x00, 3, 0x6982, 0x6982},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own name, because a file whose delete is refused stays on the card for
    // the cases after it.
    const std::string name = "file" + std::to_string(n++);
    // reset drops what earlier cases verified, so creation starts from nothing verified and needs
    // the user login.
    card_.reset();
    loginUser();
    ASSERT_EQ(sw(createFile(app_, name, 16, c.readRights, c.writeRights)), 0x9000);
    // Content written by whoever may; the read then has bytes to find.
    ASSERT_EQ(verify(kAdmin, kAdminPin), 0x9000);
    // The status is not checked, because the "never" file refuses the write even with both PINs
    // verified.
    sw(writeFile(app_, name, 0, textBytes("0123")));

    // This second reset drops the PINs verified for setup, so only those named in c.verified
    // count.
    card_.reset();
    if (c.verified & 1) {
      ASSERT_EQ(verify(kUser, kUserPin), 0x9000);
    }
    if (c.verified & 2) {
      ASSERT_EQ(verify(kAdmin, kAdminPin), 0x9000);
    }
    const auto read = card_.process(readFile(app_, name, 0, 4));
    EXPECT_EQ(swOf(read), c.readSw);
    // A refused read must carry no data, only its status word.
    if (c.readSw != 0x9000) {
      EXPECT_TRUE(dataOf(read).empty());
    }
    EXPECT_EQ(sw(writeFile(app_, name, 0, textBytes("abcd"))), c.writeSw);
    EXPECT_EQ(sw(deleteFile(app_, name)), c.writeSw) << "deleting takes the write rights";
  }
}

// A file keeps its creation size: it starts as that many zero bytes, reads are clipped at its end,
// and a write must fit inside it or is refused whole.
TEST_F(Files, SizeIsFixedAtCreationAndWritesStayInside) {
  loginUser();
  ASSERT_EQ(sw(createFile(app_, "f", 200, 0xFF, 0xFF)), 0x9000);
  EXPECT_EQ(sizeOf("f"), 200u) << "a new file is its size of zero bytes";
  // A read size of 0 returns the whole file, here 200 bytes.
  EXPECT_EQ(data(readFile(app_, "f", 0, 0)), Bytes(200, 0));
  const Bytes hundred = pattern(100, 1);
  ASSERT_EQ(sw(writeFile(app_, "f", 0, hundred)), 0x9000);
  EXPECT_EQ(sizeOf("f"), 200u);
  // The expected content after the first write: the 100 pattern bytes, then the 100 zero bytes
  // still untouched.
  const Bytes whole = cat({hundred, Bytes(100, 0)});

  // At offset 150, a 100-byte read returns only the 50 bytes that are left. An offset at or past
  // 200 leaves nothing to return and answers 0x6E01 with no data.
  const struct {
    const char* what;
    std::uint16_t offset;
    std::uint16_t size;
    std::uint16_t sw;
    Bytes data;
  } reads[] = {
      {"all of it", 0, 200, 0x9000, whole},
      {"a middle part", 10, 5, 0x9000, Bytes(hundred.begin() + 10, hundred.begin() + 15)},
      {"running past the end", 150, 100, 0x9000, Bytes(50, 0)},
      {"starting at the end", 200, 1, 0x6E01, {}},
      {"starting behind the end", 300, 10, 0x6E01, {}},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.what);
    const auto answer = card_.process(readFile(app_, "f", r.offset, r.size));
    EXPECT_EQ(swOf(answer), r.sw);
    EXPECT_EQ(dataOf(answer), r.data);
  }

  // A write changes the bytes it covers and nothing else.
  ASSERT_EQ(sw(writeFile(app_, "f", 0, textBytes("short"))), 0x9000);
  ASSERT_EQ(sw(writeFile(app_, "f", 150, textBytes("XY"))), 0x9000);
  // A write of no bytes succeeds and changes nothing.
  ASSERT_EQ(sw(writeFile(app_, "f", 0, {})), 0x9000);
  Bytes expected = whole;
  std::copy_n(textBytes("short").begin(), 5, expected.begin());
  std::copy_n(textBytes("XY").begin(), 2, expected.begin() + 150);
  EXPECT_EQ(data(readFile(app_, "f", 0, 0)), expected);
  EXPECT_EQ(sizeOf("f"), 200u);

  // Up to the end fits; one byte past it is refused and writes nothing.
  ASSERT_EQ(sw(writeFile(app_, "f", 196, textBytes("last"))), 0x9000);
  std::copy_n(textBytes("last").begin(), 4, expected.begin() + 196);
  // 196 + 5 = 201 passes the 200-byte end by one, so the whole write is refused. Offset 200 with 1
  // byte and offset 0 with 201 bytes fail the same way.
  EXPECT_EQ(sw(writeFile(app_, "f", 196, textBytes("past!"))), 0x6700);
  EXPECT_EQ(sw(writeFile(app_, "f", 200, textBytes("x"))), 0x6700);
  EXPECT_EQ(sw(writeFile(app_, "f", 0, pattern(201, 4))), 0x6700);
  // The refused writes left no byte behind, not even the part that would have fit.
  EXPECT_EQ(data(readFile(app_, "f", 0, 0)), expected);
  EXPECT_EQ(sizeOf("f"), 200u);
}

// The object store as the host library writes it: the whole "tokendb" of
// its created size, in pieces of the largest command data, in order of
// their offsets. A write stopped after some pieces (a token pulled) leaves
// the rest of the old store in place rather than a file cut short.
TEST_F(Files, WholeStoreWrittenInPiecesFitsItsSize) {
  loginUser();
  constexpr std::size_t kStore = 8192;
  // With the 7-letter name "tokendb", kPiece is 4081. The 8192 bytes therefore go as pieces of
  // 4081, 4081 and 30 bytes at offsets 0, 4081 and 8162.
  constexpr std::size_t kPiece = 4096 - 8 - 7;  // command data less fields and the name
  ASSERT_EQ(sw(createFile(app_, "tokendb", kStore, 0xFF, 0xFF)), 0x9000);
  const std::uint32_t freeBefore = freeSpace();
  // Writes at most `pieces` pieces in offset order and stops early at the end of the store; each
  // piece is the store's bytes from `at`, clipped to its end.
  const auto writeStore = [&](const Bytes& store, std::size_t pieces) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < pieces && at < store.size(); ++n, at += kPiece) {
      const Bytes chunk(store.begin() + static_cast<std::ptrdiff_t>(at),
                        store.begin() + static_cast<std::ptrdiff_t>(std::min(at + kPiece, store.size())));
      // `at` stays below 8192, so the 16-bit offset never wraps.
      ASSERT_EQ(sw(writeFile(app_, "tokendb", static_cast<std::uint16_t>(at), chunk)), 0x9000) << at;
    }
  };
  const Bytes first = pattern(kStore, 3);
  writeStore(first, 3);
  EXPECT_EQ(data(readFile(app_, "tokendb", 0, 0)), first);
  EXPECT_EQ(sizeOf("tokendb"), kStore);
  EXPECT_EQ(freeSpace(), freeBefore) << "the space made with counts once";

  // Only the first 4081 bytes of the second store are written, as a stopped write leaves it; the
  // bytes after them must still be the first store's.
  const Bytes second = pattern(kStore, 77);
  writeStore(second, 1);
  Bytes mixed(second.begin(), second.begin() + kPiece);
  mixed.insert(mixed.end(), first.begin() + kPiece, first.end());
  EXPECT_EQ(data(readFile(app_, "tokendb", 0, 0)), mixed);

  // A store grown past the file's size is refused, not stored beyond it.
  EXPECT_EQ(sw(writeFile(app_, "tokendb", 2 * kPiece, pattern(kStore - 2 * kPiece + 1, 5))), 0x6700);
  EXPECT_EQ(data(readFile(app_, "tokendb", 0, 0)), mixed);

  ASSERT_EQ(sw(deleteFile(app_, "tokendb")), 0x9000);
  // Deleting gives back the created size plus 48 bytes, the same cost per file that
  // FullCardAnswersNoRoom allows for.
  EXPECT_EQ(freeSpace() - freeBefore, kStore + 48u);
}

// Fills the card and shows that free space is counted exactly, with each file taking its size plus
// 48 bytes. A request one byte too large answers 0x6A84; the exact remainder succeeds and leaves 0
// free.
TEST_F(Files, FullCardAnswersNoRoom) {
  loginUser();
  const std::uint32_t total = u32At(data(getDevInfo()), 2 + 214);
  ASSERT_GE(total, 64u * 1024u);
  ASSERT_EQ(sw(createFile(app_, "a", 0xFFFF, 0xFF, 0xFF)), 0x9000);
  // After file "a", less than 0xFFFF + 48 bytes are free, so a second file of that size does not
  // fit.
  EXPECT_EQ(sw(createFile(app_, "b", 0xFFFF, 0xFF, 0xFF)), 0x6A84);
  ASSERT_EQ(sw(createFile(app_, "c", 20000, 0xFF, 0xFF)), 0x9000);
  const std::uint32_t room = freeSpace();
  ASSERT_GT(room, 48u);
  // room - 48 + 1 bytes, plus the 48 bytes a file costs, is one more than room.
  EXPECT_EQ(sw(createFile(app_, "b", room - 48 + 1, 0xFF, 0xFF)), 0x6A84);
  ASSERT_EQ(sw(createFile(app_, "b", room - 48, 0xFF, 0xFF)), 0x9000);
  EXPECT_EQ(freeSpace(), 0u);
  // A full card still takes writes: a file's space was taken when it was made.
  ASSERT_EQ(sw(writeFile(app_, "b", 0, pattern(4000, 5))), 0x9000);
  EXPECT_EQ(sw(writeFile(app_, "a", 0xFFFF, textBytes("x"))), 0x6700) << "no byte beyond the file";
}

// Covers lookups of a missing file or application, and commands whose own length fields disagree
// with their data.
TEST_F(Files, MissingFilesAndMalformedAddresses) {
  loginUser();
  ASSERT_EQ(sw(createFile(app_, "f", 10, 0xFF, 0xFF)), 0x9000);
  const AppId missing{0x7F, 0x7F};
  Bytes nameRunsPast = writeFile(app_, "f", 0, textBytes("abc"));
  // This assumes a seven-byte header like protectedCommand's. Index 4 of the data is then the low
  // byte of the name length, after the two-byte application id and the two-byte offset. 40 runs
  // well past the one-byte name "f".
  nameRunsPast[7 + 4] = 40;  // name length beyond the data
  // A 00 goes before the last two bytes, and the length byte at index 6 is raised by one, so the
  // extra byte lies inside the command data, after the name.
  Bytes trailing = readFile(app_, "f", 0, 1);
  trailing.insert(trailing.end() - 2, 0x00);
  trailing[6] = static_cast<std::uint8_t>(trailing[6] + 1);

  // Missing names answer 0x6A93 and missing applications 0x6A88. The empty name is not matched as
  // a prefix of "f". readFile itself sends P1 = P2 = 0, so setting P2 to 1 is the malformed part.
  const struct {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  } cases[] = {
      {"read a missing file", readFile(app_, "g", 0, 1), 0x6A93},
      {"write a missing file", writeFile(app_, "g", 0, textBytes("x")), 0x6A93},
      {"delete a missing file", deleteFile(app_, "g"), 0x6A93},
      {"information of a missing file", getFileInfo(app_, "g"), 0x6A93},
      {"a prefix is not the file", getFileInfo(app_, ""), 0x6A93},
      {"read in a missing application", readFile(missing, "f", 0, 1), 0x6A88},
      {"write in a missing application", writeFile(missing, "f", 0, textBytes("x")), 0x6A88},
      {"list of a missing application", enumFile(missing), 0x6A88},
      {"name length beyond the data", nameRunsPast, 0x6700},
      {"a byte after the name", trailing, 0x6700},
      {"read with P1 P2", ext4(0x80, 0x38, 0, 1, Bytes(8, 0), 1), 0x6A86},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sw(c.apdu), c.sw);
  }
}

// The list gives names in creation order, each ended by a zero byte. Deleting removes only the
// named file, and files of size 0 are accepted.
TEST_F(Files, ListKeepsCreationOrderAndForgetsDeletedFiles) {
  loginUser();
  // An application with no files answers the two zero bytes of nameList({}).
  EXPECT_EQ(data(enumFile(app_)), nameList({}));
  for (const auto* name : {"one", "two", "three"}) {
    ASSERT_EQ(sw(createFile(app_, name, 0, 0xFF, 0xFF)), 0x9000);
  }
  EXPECT_EQ(data(enumFile(app_)), nameList({"one", "two", "three"}));
  ASSERT_EQ(sw(deleteFile(app_, "two")), 0x9000);
  EXPECT_EQ(data(enumFile(app_)), nameList({"one", "three"}));
}

}  // namespace
}  // namespace tokensim::test
