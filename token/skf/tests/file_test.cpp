// Files through libpemberx.so on an emulated token: create, describe,
// list, delete, the card's rights, read ranges, and long reads and writes
// split into several commands at increasing offsets.
#include "token_session.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

using skftest::Bytes;
using skftest::Instructions;
using skftest::kUserPin;

// The pointer stays valid only while `s` lives. A temporary such as Text("f") lasts until the end
// of the full expression, which includes the SKF call it is passed to.
char* Text(const std::string& s) { return const_cast<char*>(s.c_str()); }

// Each test starts with VELK_APP already created and open as app_. If the ASSERT in SetUp fails,
// googletest skips the test body but still runs TearDown, which is why TearDown checks for null.
class Files : public skftest::TokenSession {
 protected:
  void SetUp() override {
    TokenSession::SetUp();
    app_ = CreateApp("VELK_APP", SECURE_ANYONE_ACCOUNT);
    ASSERT_NE(app_, nullptr);
  }
  // Closes the application before TokenSession::TearDown, the reverse of the order SetUp used.
  void TearDown() override {
    if (app_ != nullptr) {
      EXPECT_EQ(SKF_CloseApplication(app_), SAR_OK);
    }
    TokenSession::TearDown();
  }
  // The little-endian 16-bit field at `at` of a command's data (after the
  // 7 header bytes).
  static std::uint32_t DataU16(const Bytes& command, std::size_t at) {
    // Example: data bytes 0x34 then 0x12 at `at` give 0x1234. Both bytes are promoted to int
    // before the shift, so the high byte is not lost.
    return command[7 + at] | (command[7 + at + 1] << 8);
  }

  HAPPLICATION app_ = nullptr;
};

// Byte i is (i * 7 + i / 251) mod 256, for example i = 1 gives 7 and i = 251 gives 222. The i /
// 251 term makes bytes 256 apart differ, so a piece written or read at the wrong offset shows up
// in a comparison.
Bytes Pattern(std::size_t size) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return data;
}

TEST_F(Files, CreateDescribeListAndDelete) {
  ASSERT_EQ(SKF_CreateFile(app_, Text("tokendb"), 8192, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
            SAR_OK);
  ASSERT_EQ(SKF_CreateFile(app_, Text("second"), 10, SECURE_ADM_ACCOUNT, SECURE_NEVER_ACCOUNT),
            SAR_OK);
  // A second create with the same name is refused even though its size and rights differ.
  EXPECT_EQ(SKF_CreateFile(app_, Text("tokendb"), 16, 0xFF, 0xFF), SAR_FILE_ALREADY_EXIST);

  FILEATTRIBUTE info;
  // Filling with 0xEE shows any field the call leaves unwritten.
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(SKF_GetFileInfo(app_, Text("second"), &info), SAR_OK);
  // FileName holds 32 bytes, so the six name bytes are followed by 26 zeros.
  EXPECT_EQ(std::string(info.FileName, sizeof info.FileName), std::string("second") + std::string(26, '\0'));
  EXPECT_EQ(info.FileSize, 10u);  // a file has its created size from the start
  EXPECT_EQ(info.ReadRights, SECURE_ADM_ACCOUNT);
  EXPECT_EQ(info.WriteRights, SECURE_NEVER_ACCOUNT);

  std::string list(64, '#');
  ULONG size = static_cast<ULONG>(list.size());
  EXPECT_EQ(SKF_EnumFiles(app_, list.data(), &size), SAR_OK);
  EXPECT_EQ(size, 16u);
  // "tokendb\0second\0\0" is 7 + 1 + 6 + 1 + 1 = 16 bytes, matching `size`. The '#' at index 16
  // shows nothing was written past the list.
  EXPECT_EQ(list.substr(0, 17), std::string("tokendb\0second\0\0#", 17));

  StartTrace();
  // tokendb was created with write rights SECURE_USER_ACCOUNT, and the delete is refused before
  // the user PIN is verified.
  EXPECT_EQ(SKF_DeleteFile(app_, Text("tokendb")), SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(VerifyPin("VELK_APP", USER_TYPE, kUserPin), 0x9000u);
  StartTrace();
  EXPECT_EQ(SKF_DeleteFile(app_, Text("tokendb")), SAR_OK);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The header is 80 32 00 01 followed by the three length bytes 00 00 07 (7 bytes in all), then
  // the name with no terminator.
  const Bytes expected = {0x80, 0x32, 0x00, 0x01, 0x00, 0x00, 0x07, 't', 'o', 'k', 'e', 'n', 'd', 'b'};
  EXPECT_EQ(sent[0], expected);  // AppID in P1 P2, the seven name bytes
  // A second delete of the same name finds nothing.
  EXPECT_EQ(SKF_DeleteFile(app_, Text("tokendb")), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_GetFileInfo(app_, Text("tokendb"), &info), SAR_FILE_NOT_EXIST);
}

TEST_F(Files, TheCardsRightsDecide) {
  ASSERT_EQ(SKF_CreateFile(app_, Text("user"), 64, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF_CreateFile(app_, Text("open"), 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  const Bytes data = Pattern(20);
  Bytes out(64);
  ULONG outLen = static_cast<ULONG>(out.size());
  // The "user" file's rights need a login, so both calls are refused. The "open" file needs none.
  EXPECT_EQ(SKF_WriteFile(app_, Text("user"), 0, const_cast<BYTE*>(data.data()), 20), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_ReadFile(app_, Text("user"), 0, 20, out.data(), &outLen), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_WriteFile(app_, Text("open"), 0, const_cast<BYTE*>(data.data()), 20), SAR_OK);
  EXPECT_EQ(SKF_ReadFile(app_, Text("open"), 0, 20, out.data(), &outLen), SAR_OK);

  ASSERT_EQ(VerifyPin("VELK_APP", USER_TYPE, kUserPin), 0x9000u);
  EXPECT_EQ(SKF_WriteFile(app_, Text("user"), 0, const_cast<BYTE*>(data.data()), 20), SAR_OK);
  // `outLen` is in and out: it carries the buffer size in and the length read out, so it is reset
  // after the earlier read changed it.
  outLen = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF_ReadFile(app_, Text("user"), 0, 64, out.data(), &outLen), SAR_OK);
  ASSERT_EQ(outLen, 64u);  // the whole file: what was written, then the zeros it was created with
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), data);
  EXPECT_EQ(Bytes(out.begin() + 20, out.end()), Bytes(44, 0));

  // An application whose files only its user may create.
  HAPPLICATION strict = CreateApp("STRICT", SECURE_USER_ACCOUNT);
  EXPECT_EQ(SKF_CreateFile(strict, Text("f"), 16, 0xFF, 0xFF), SAR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(VerifyPin("STRICT", USER_TYPE, kUserPin), 0x9000u);
  EXPECT_EQ(SKF_CreateFile(strict, Text("f"), 16, 0xFF, 0xFF), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(strict), SAR_OK);
}

TEST_F(Files, ReadRangesAndSizes) {
  ASSERT_EQ(SKF_CreateFile(app_, Text("f"), 100, 0xFF, 0xFF), SAR_OK);
  const Bytes data = Pattern(100);
  ASSERT_EQ(SKF_WriteFile(app_, Text("f"), 0, const_cast<BYTE*>(data.data()), 100), SAR_OK);
  struct Case {
    const char* name;
    ULONG offset;
    ULONG size;
    ULONG result;
    ULONG outLen;
    std::size_t commands;
  };
  // A range that starts inside the file but runs past its end returns only the bytes that exist.
  // An offset at or past the end costs one command and then fails. A size of zero, or an offset or
  // size that does not fit in 16 bits, is answered without any command.
  const Case cases[] = {
      {"whole", 0, 100, SAR_OK, 100, 1},
      {"middle", 10, 20, SAR_OK, 20, 1},
      {"past_the_end", 90, 50, SAR_OK, 10, 1},  // what the card has
      {"at_the_end", 100, 1, SAR_READ_FILE_RANGE_ERR, 0, 1},
      {"behind_the_end", 500, 1, SAR_READ_FILE_RANGE_ERR, 0, 1},
      {"nothing", 5, 0, SAR_OK, 0, 0},
      {"offset_17_bits", 0x10000, 1, SAR_INDATALENERR, 0, 0},
      {"size_17_bits", 0, 0x10000, SAR_INDATALENERR, 0, 0},
  };
  Bytes out(0x10000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartTrace();
    // 0xDEAD shows whether the call set the length.
    ULONG outLen = 0xDEAD;
    EXPECT_EQ(SKF_ReadFile(app_, Text("f"), c.offset, c.size, out.data(), &outLen), c.result);
    EXPECT_EQ(Sent().size(), c.commands);
    // Failing cases check only the result and the command count.
    if (c.result != SAR_OK) continue;
    ASSERT_EQ(outLen, c.outLen);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen),
              Bytes(data.begin() + c.offset, data.begin() + c.offset + c.outLen));
  }
  FILEATTRIBUTE info{};
  ASSERT_EQ(SKF_GetFileInfo(app_, Text("f"), &info), SAR_OK);
  EXPECT_EQ(info.FileSize, 100u);
  // A write changes only the bytes it covers; the size stays, and nothing goes past it.
  ASSERT_EQ(SKF_WriteFile(app_, Text("f"), 30, const_cast<BYTE*>(data.data()), 10), SAR_OK);
  // 95 + 10 = 105 runs past the 100-byte size and is refused. The read below shows the file is
  // unchanged by it.
  EXPECT_EQ(SKF_WriteFile(app_, Text("f"), 95, const_cast<BYTE*>(data.data()), 10), SAR_INDATALENERR);
  ASSERT_EQ(SKF_GetFileInfo(app_, Text("f"), &info), SAR_OK);
  EXPECT_EQ(info.FileSize, 100u);
  Bytes expected = data;
  std::copy(data.begin(), data.begin() + 10, expected.begin() + 30);
  ULONG wholeLen = 100;
  ASSERT_EQ(SKF_ReadFile(app_, Text("f"), 0, 100, out.data(), &wholeLen), SAR_OK);
  ASSERT_EQ(wholeLen, 100u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), expected);
  // The null length is refused before the missing file is looked up.
  EXPECT_EQ(SKF_ReadFile(app_, Text("missing"), 0, 1, out.data(), nullptr), SAR_INVALIDPARAMERR);
  ULONG outLen = 0;
  EXPECT_EQ(SKF_ReadFile(app_, Text("missing"), 0, 1, out.data(), &outLen), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_WriteFile(app_, Text("missing"), 0, out.data(), 1), SAR_FILE_NOT_EXIST);
}

TEST_F(Files, FortyKibGoInSeveralCommandsAtIncreasingOffsets) {
  constexpr ULONG kSize = 40 * 1024;
  const std::string name = "tokendb";
  ASSERT_EQ(SKF_CreateFile(app_, Text(name), kSize, 0xFF, 0xFF), SAR_OK);
  const Bytes data = Pattern(kSize);

  StartTrace();
  ASSERT_EQ(SKF_WriteFile(app_, Text(name), 0, const_cast<BYTE*>(data.data()), kSize), SAR_OK);
  std::vector<Bytes> sent = Sent();
  ASSERT_GT(sent.size(), 1u);
  std::uint32_t expectedOffset = 0;
  for (const Bytes& command : sent) {
    ASSERT_EQ(command[1], 0x3A);
    ASSERT_LE(command.size() - 7, 4096u);  // one command's data at most
    // The data of each write command carries the 16-bit offset at data[2] and the piece length
    // right after the name. With "tokendb", the length sits at data[13] and the piece starts at
    // data[15].
    EXPECT_EQ(DataU16(command, 2), expectedOffset);
    const std::uint32_t pieceLen = DataU16(command, 6 + name.size());
    EXPECT_EQ(Bytes(command.begin() + 7 + 8 + name.size(), command.end()),
              Bytes(data.begin() + expectedOffset, data.begin() + expectedOffset + pieceLen));
    expectedOffset += pieceLen;
  }
  // The pieces must follow each other with no gap or overlap and add up to exactly 40 KiB.
  EXPECT_EQ(expectedOffset, kSize);

  StartTrace();
  Bytes out(kSize + 100, 0);
  ULONG outLen = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_ReadFile(app_, Text(name), 0, kSize + 100, out.data(), &outLen), SAR_OK);
  // Asking for 100 bytes more than the file holds returns only the file's 40 KiB.
  ASSERT_EQ(outLen, kSize);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + kSize), data);
  sent = Sent();
  ASSERT_GT(sent.size(), 1u);
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i][1], 0x38);
    const std::uint32_t offset = DataU16(sent[i], 2);
    if (i > 0) {
      // Read offsets must strictly increase, and the first read must start at 0.
      EXPECT_GT(offset, previous);
    }
    previous = offset;
  }
  EXPECT_EQ(DataU16(sent.front(), 2), 0u);

  // A shorter write leaves the tail as it was; a read that ends exactly at the end of the
  // file stops without error.
  const ULONG twoPieces = 2 * 16382;
  const Bytes other = Pattern(twoPieces + 1);
  // Starting one byte into `other` makes each written byte differ from the `data` byte at the same
  // offset, so the read shows which bytes were overwritten.
  ASSERT_EQ(SKF_WriteFile(app_, Text(name), 0, const_cast<BYTE*>(other.data()) + 1, twoPieces), SAR_OK);
  outLen = kSize;
  // This read ends exactly at the end of the file.
  ASSERT_EQ(SKF_ReadFile(app_, Text(name), 0, kSize, out.data(), &outLen), SAR_OK);
  ASSERT_EQ(outLen, kSize);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + twoPieces), Bytes(other.begin() + 1, other.end()));
  EXPECT_EQ(Bytes(out.begin() + twoPieces, out.begin() + kSize), Bytes(data.begin() + twoPieces, data.end()));
}

TEST_F(Files, OneWriteCommandHoldsFourKibWithItsFields) {
  ASSERT_EQ(SKF_CreateFile(app_, Text("sevench"), 8192, 0xFF, 0xFF), SAR_OK);
  const Bytes data = Pattern(4082);
  struct Case {
    ULONG size;
    std::vector<std::size_t> pieces;
  };
  // Each command's data is 8 field bytes plus the 7-byte name "sevench" plus the piece, so 8 + 7 +
  // 4081 = 4096 is the most one command holds. A 4082-byte write needs a second, 1-byte command. A
  // zero-length write still sends one empty command.
  for (const Case& c : {Case{4081, {4081}}, Case{4082, {4081, 1}}, Case{0, {0}}}) {
    SCOPED_TRACE(c.size);
    StartTrace();
    ASSERT_EQ(SKF_WriteFile(app_, Text("sevench"), 0, const_cast<BYTE*>(data.data()), c.size), SAR_OK);
    const std::vector<Bytes> sent = Sent();
    ASSERT_EQ(sent.size(), c.pieces.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].size(), 7 + 8 + 7 + c.pieces[i]);
    }
  }
}

TEST_F(Files, NamesAndNullArgumentsAreRefusedBeforeAnyCommand) {
  const std::string tooLong(33, 'f');
  const std::string longest(32, 'f');
  Bytes buffer(16);
  ULONG len = 0;
  FILEATTRIBUTE info{};
  StartTrace();
  // All the calls run while the list is built, after StartTrace, so Sent() below covers every one
  // of them. File "f" does not exist, so each refusal comes before any lookup on the card.
  const std::vector<std::tuple<const char*, ULONG, ULONG>> calls = {
      {"create_33", SKF_CreateFile(app_, Text(tooLong), 16, 0xFF, 0xFF), SAR_INDATALENERR},
      {"create_empty", SKF_CreateFile(app_, Text(""), 16, 0xFF, 0xFF), SAR_INDATALENERR},
      {"delete_33", SKF_DeleteFile(app_, Text(tooLong)), SAR_INDATALENERR},
      {"info_33", SKF_GetFileInfo(app_, Text(tooLong), &info), SAR_INDATALENERR},
      {"read_33", SKF_ReadFile(app_, Text(tooLong), 0, 1, buffer.data(), &len), SAR_INDATALENERR},
      {"write_33", SKF_WriteFile(app_, Text(tooLong), 0, buffer.data(), 1), SAR_INDATALENERR},
      {"write_past_16_bits", SKF_WriteFile(app_, Text("f"), 0xFFF0, buffer.data(), 0x11), SAR_INDATALENERR},
      {"create_no_name", SKF_CreateFile(app_, nullptr, 16, 0xFF, 0xFF), SAR_INVALIDPARAMERR},
      {"delete_no_name", SKF_DeleteFile(app_, nullptr), SAR_INVALIDPARAMERR},
      {"info_no_record", SKF_GetFileInfo(app_, Text("f"), nullptr), SAR_INVALIDPARAMERR},
      {"read_no_buffer", SKF_ReadFile(app_, Text("f"), 0, 1, nullptr, &len), SAR_INVALIDPARAMERR},
      {"read_no_length", SKF_ReadFile(app_, Text("f"), 0, 1, buffer.data(), nullptr), SAR_INVALIDPARAMERR},
      {"write_no_data", SKF_WriteFile(app_, Text("f"), 0, nullptr, 1), SAR_INVALIDPARAMERR},
      {"enum_no_size", SKF_EnumFiles(app_, nullptr, nullptr), SAR_INVALIDPARAMERR},
  };
  for (const auto& [name, result, expected] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result, expected);
  }
  EXPECT_TRUE(Sent().empty());
  // The longest name works and comes back whole.
  ASSERT_EQ(SKF_CreateFile(app_, Text(longest), 16, 0xFF, 0xFF), SAR_OK);
  ASSERT_EQ(SKF_GetFileInfo(app_, Text(longest), &info), SAR_OK);
  // The name fills all 32 bytes of FileName with no terminator, so exactly 32 bytes are compared.
  EXPECT_EQ(std::string(info.FileName, 32), longest);
}

}  // namespace
