// Files: creation under the application's rights, read and write rights,
// the size a file reports, reads beyond its end, large files written in
// several commands, and the card's space.
#include <numeric>

#include "host_side.h"

namespace tokensim::test {
namespace {

std::uint32_t u32At(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

class Files : public TokenTest {
 protected:
  std::uint32_t freeSpace() { return u32At(data(getDevInfo()), 2 + 218); }
  std::uint32_t sizeOf(std::string_view name) { return u32At(data(getFileInfo(app_, name)), 0); }
  void loginUser() { ASSERT_EQ(verify(kUser, kUserPin), 0x9000); }
};

TEST_F(Files, CreateNeedsTheApplicationsCreateRights) {
  EXPECT_EQ(sw(createFile(app_, "tokendb", 8192, 0xFF, 0xFF)), 0x6982);
  ASSERT_EQ(verify(kAdmin, kAdminPin), 0x9000);
  EXPECT_EQ(sw(createFile(app_, "tokendb", 8192, 0xFF, 0xFF)), 0x6982)
      << "rights 0x10 are the user's";
  loginUser();
  EXPECT_EQ(sw(createFile(app_, "tokendb", 8192, 0xFF, 0xFF)), 0x9000);
  EXPECT_EQ(sw(createFile(app_, "tokendb", 8192, 0xFF, 0xFF)), 0x6A92);
  EXPECT_EQ(data(getFileInfo(app_, "tokendb")), cat({le32(0), le32(0xFF), le32(0xFF)}))
      << "nothing written yet";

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
  EXPECT_EQ(data(enumFile(app_)), nameList({"tokendb"}));
}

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
    const std::string name = "file" + std::to_string(n++);
    card_.reset();
    loginUser();
    ASSERT_EQ(sw(createFile(app_, name, 16, c.readRights, c.writeRights)), 0x9000);
    // Content written by whoever may; the read then has bytes to find.
    ASSERT_EQ(verify(kAdmin, kAdminPin), 0x9000);
    sw(writeFile(app_, name, 0, textBytes("0123")));

    card_.reset();
    if (c.verified & 1) {
      ASSERT_EQ(verify(kUser, kUserPin), 0x9000);
    }
    if (c.verified & 2) {
      ASSERT_EQ(verify(kAdmin, kAdminPin), 0x9000);
    }
    const auto read = card_.process(readFile(app_, name, 0, 4));
    EXPECT_EQ(swOf(read), c.readSw);
    if (c.readSw != 0x9000) {
      EXPECT_TRUE(dataOf(read).empty());
    }
    EXPECT_EQ(sw(writeFile(app_, name, 0, textBytes("abcd"))), c.writeSw);
    EXPECT_EQ(sw(deleteFile(app_, name)), c.writeSw) << "deleting takes the write rights";
  }
}

TEST_F(Files, SizeIsTheEndOfTheLastWriteAndReadsStopThere) {
  loginUser();
  ASSERT_EQ(sw(createFile(app_, "f", 200, 0xFF, 0xFF)), 0x9000);
  const Bytes hundred = pattern(100, 1);
  ASSERT_EQ(sw(writeFile(app_, "f", 0, hundred)), 0x9000);
  EXPECT_EQ(sizeOf("f"), 100u);

  const struct {
    const char* what;
    std::uint16_t offset;
    std::uint16_t size;
    std::uint16_t sw;
    Bytes data;
  } reads[] = {
      {"all of it", 0, 100, 0x9000, hundred},
      {"a middle part", 10, 5, 0x9000, Bytes(hundred.begin() + 10, hundred.begin() + 15)},
      {"running past the end", 50, 100, 0x9000, Bytes(hundred.begin() + 50, hundred.end())},
      {"starting at the end", 100, 1, 0x6E01, {}},
      {"starting behind the end", 150, 10, 0x6E01, {}},
      {"behind what was made", 300, 10, 0x6E01, {}},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.what);
    const auto answer = card_.process(readFile(app_, "f", r.offset, r.size));
    EXPECT_EQ(swOf(answer), r.sw);
    EXPECT_EQ(dataOf(answer), r.data);
  }

  // A shorter write at the start ends the file there.
  ASSERT_EQ(sw(writeFile(app_, "f", 0, textBytes("short"))), 0x9000);
  EXPECT_EQ(sizeOf("f"), 5u);
  EXPECT_EQ(sw(readFile(app_, "f", 5, 1)), 0x6E01);
  // A write behind the end leaves zero bytes in the gap.
  ASSERT_EQ(sw(writeFile(app_, "f", 8, textBytes("XY"))), 0x9000);
  EXPECT_EQ(data(readFile(app_, "f", 0, 10)), cat({textBytes("short"), Bytes(3, 0), textBytes("XY")}));
  // Writing nothing at 0 empties it.
  ASSERT_EQ(sw(writeFile(app_, "f", 0, {})), 0x9000);
  EXPECT_EQ(sizeOf("f"), 0u);
}

TEST_F(Files, LargeFileWrittenInSeveralCommandsAndReadBack) {
  loginUser();
  ASSERT_EQ(sw(createFile(app_, "tokendb", 8192, 0xFF, 0xFF)), 0x9000);
  const std::uint32_t freeBefore = freeSpace();
  const Bytes store = pattern(40000, 3);
  for (std::size_t at = 0; at < store.size(); at += 4000) {
    const Bytes chunk(store.begin() + static_cast<std::ptrdiff_t>(at),
                      store.begin() + static_cast<std::ptrdiff_t>(std::min(at + 4000, store.size())));
    ASSERT_EQ(sw(writeFile(app_, "tokendb", static_cast<std::uint16_t>(at), chunk)), 0x9000) << at;
    EXPECT_EQ(sizeOf("tokendb"), at + chunk.size());
  }
  EXPECT_EQ(freeBefore - freeSpace(), 40000u - 8192u) << "the space made with counts once";

  Bytes back;
  for (std::uint16_t at = 0; at < store.size(); at = static_cast<std::uint16_t>(at + 16382)) {
    const auto part = data(readFile(app_, "tokendb", at, 16382));
    back.insert(back.end(), part.begin(), part.end());
  }
  EXPECT_EQ(back, store);

  ASSERT_EQ(sw(writeFile(app_, "tokendb", 0, pattern(10, 9))), 0x9000);
  EXPECT_EQ(freeSpace(), freeBefore) << "back to the space it was made with";
  ASSERT_EQ(sw(deleteFile(app_, "tokendb")), 0x9000);
  EXPECT_EQ(freeSpace() - freeBefore, 8192u + 48u);
}

TEST_F(Files, FullCardAnswersNoRoomAndKeepsTheFile) {
  loginUser();
  const std::uint32_t total = u32At(data(getDevInfo()), 2 + 214);
  ASSERT_GE(total, 64u * 1024u);
  ASSERT_EQ(sw(createFile(app_, "a", 0xFFFF, 0xFF, 0xFF)), 0x9000);
  EXPECT_EQ(sw(createFile(app_, "b", 0xFFFF, 0xFF, 0xFF)), 0x6A84);
  ASSERT_EQ(sw(createFile(app_, "c", 20000, 0xFF, 0xFF)), 0x9000);
  ASSERT_EQ(sw(createFile(app_, "b", 0, 0xFF, 0xFF)), 0x9000);
  const std::uint32_t room = freeSpace();
  ASSERT_LT(room, 0xFFFFu);
  const Bytes chunk = pattern(4000, 5);
  std::uint32_t written = 0;
  std::uint16_t last = 0x9000;
  while (written < 0xF000 && (last = sw(writeFile(app_, "b", static_cast<std::uint16_t>(written), chunk))) == 0x9000) {
    written += 4000;
  }
  EXPECT_EQ(last, 0x6A84);
  EXPECT_EQ(sizeOf("b"), written) << "the refused write changed nothing";
  EXPECT_LT(freeSpace(), 4000u);
  EXPECT_EQ(sw(writeFile(app_, "a", 0xFFFF, textBytes("x"))), 0x6A84) << "no file beyond 16-bit offsets";
}

TEST_F(Files, MissingFilesAndMalformedAddresses) {
  loginUser();
  ASSERT_EQ(sw(createFile(app_, "f", 10, 0xFF, 0xFF)), 0x9000);
  const AppId missing{0x7F, 0x7F};
  Bytes nameRunsPast = writeFile(app_, "f", 0, textBytes("abc"));
  nameRunsPast[7 + 4] = 40;  // name length beyond the data
  Bytes trailing = readFile(app_, "f", 0, 1);
  trailing.insert(trailing.end() - 2, 0x00);
  trailing[6] = static_cast<std::uint8_t>(trailing[6] + 1);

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

TEST_F(Files, ListKeepsCreationOrderAndForgetsDeletedFiles) {
  loginUser();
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
