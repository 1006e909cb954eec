// The device libraries' log module: record format, hex dump, file rules and
// concurrent writers, for all three variants.
#include "kiv_log.h"
#include "log_variant.h"
#include "temp_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using kivlog::FormatRecord;
using kivlog::TimeOfDay;
using skftest::ReadFile;
using skftest::TempRoot;

// The one clock time handed to FormatRecord; each field is printed as two digits, so {9, 5, 7}
// appears as "[09:05:07]" in every expected record below.
constexpr TimeOfDay kTime{9, 5, 7};

// Every "[hh:mm:ss]" of a log text as "[TT:TT:TT]", so whole files compare
// exactly whatever the clock said.
std::string MaskTimes(std::string text) {
  // The cast to unsigned char keeps std::isdigit defined for bytes above 0x7F, which a plain char
  // would pass as negative values.
  auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(text[i])) != 0; };
  // The pattern is ten characters long, so i + 9 must still index the text; a text shorter than
  // ten characters comes back unchanged.
  for (std::size_t i = 0; i + 9 < text.size(); ++i) {
    if (text[i] == '[' && digit(i + 1) && digit(i + 2) && text[i + 3] == ':' && digit(i + 4) &&
        digit(i + 5) && text[i + 6] == ':' && digit(i + 7) && digit(i + 8) && text[i + 9] == ']') {
      // Eight characters are replaced by eight, so the length stays the same and the loop bound
      // and the positions still ahead stay valid.
      text.replace(i + 1, 8, "TT:TT:TT");
    }
  }
  return text;
}

// One row of the record table: the variant and level decide whether and how a record is written,
// and expected holds the whole record text.
struct FormatCase {
  const char* name;
  const kivlog::Variant* variant;
  int level;
  const char* source;
  std::uint32_t value;
  const char* expected;  // "" when nothing is written
};

// Each row of kFormatCases becomes one instance of this value-parameterized fixture.
class LogFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LogFormat, RecordIsExact) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(FormatRecord(*c.variant, kTime, c.level, c.source, 42, "X", c.value), c.expected);
}

// In kSkfLog, levels 1 to 4 give FATAL, ERROR, " WARN" and DEBUG, padded to five characters, and
// levels 0 or 5 give nothing. The file name is cut after the last backslash, or else after the
// last slash, so "a\\b/dev.c" keeps "b/dev.c". Values print as lowercase hex without leading
// zeros. kCspEngineLog writes a headerless "[0x..]" line at levels 0 and 5. kCspShellLog writes
// only level 4, always naming cspshell.cpp with value 0x0.
const FormatCase kFormatCases[] = {
    {"skf_fatal", &kivlog::kSkfLog, 1, "C:\\src\\dev.c", 1, "FATAL [09:05:07][dev.c:42][X][0x1]\r\n"},
    {"skf_error", &kivlog::kSkfLog, 2, "C:\\src\\dev.c", 0x6A82, "ERROR [09:05:07][dev.c:42][X][0x6a82]\r\n"},
    {"skf_warn_blank", &kivlog::kSkfLog, 3, "dev.c", 0, " WARN [09:05:07][dev.c:42][X][0x0]\r\n"},
    {"skf_debug", &kivlog::kSkfLog, 4, "dev.c", 0xFFFFFFFF, "DEBUG [09:05:07][dev.c:42][X][0xffffffff]\r\n"},
    {"skf_level0", &kivlog::kSkfLog, 0, "dev.c", 1, ""},
    {"skf_level5", &kivlog::kSkfLog, 5, "dev.c", 1, ""},
    {"slashes_only", &kivlog::kSkfLog, 4, "/a/b/dev.c", 0, "DEBUG [09:05:07][dev.c:42][X][0x0]\r\n"},
    {"backslash_wins", &kivlog::kSkfLog, 4, "a\\b/dev.c", 0, "DEBUG [09:05:07][b/dev.c:42][X][0x0]\r\n"},
    {"no_folder", &kivlog::kSkfLog, 4, "dev.c", 0, "DEBUG [09:05:07][dev.c:42][X][0x0]\r\n"},
    {"engine_debug", &kivlog::kCspEngineLog, 4, "k.cpp", 2, "DEBUG [09:05:07][k.cpp:42][X][0x2]\r\n"},
    {"engine_level0_no_header", &kivlog::kCspEngineLog, 0, "k.cpp", 0x1F, "[0x1f]\r\n"},
    {"engine_level5_no_header", &kivlog::kCspEngineLog, 5, "k.cpp", 3, "[0x3]\r\n"},
    {"shell_debug_value_zero", &kivlog::kCspShellLog, 4, "other.cpp", 0x55, "DEBUG [09:05:07][cspshell.cpp:42][X][0x0]\r\n"},
    {"shell_error_dropped", &kivlog::kCspShellLog, 2, "other.cpp", 1, ""},
    {"shell_level0_dropped", &kivlog::kCspShellLog, 0, "other.cpp", 1, ""},
};
// The generator names each instance after its row, so names must stay unique and made of letters,
// digits and underscores, as Google Test demands.
INSTANTIATE_TEST_SUITE_P(AllVariants, LogFormat, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A bare "\n" inside the message is widened to "\r\n", the same line ending that closes the
// record.
TEST(LogFormatText, LineFeedsInsideMessageBecomeCrLf) {
  EXPECT_EQ(FormatRecord(kivlog::kSkfLog, kTime, 4, "f.c", 1, "a\nb", 0),
            "DEBUG [09:05:07][f.c:1][a\r\nb][0x0]\r\n");
}

// A dump length in bytes, and the number of line feeds HexText is expected to put in its text.
struct HexCase {
  std::size_t length;
  std::size_t lineFeeds;
};

TEST(LogHexText, LineBreakAfterEvery16thByteButTheLast) {
  // A break follows each full 16-byte line except the last: 16 bytes give none, 17 give one, 33
  // give two, and 8192 bytes make 512 lines and so 511 breaks.
  const HexCase cases[] = {{0, 0}, {1, 0}, {16, 0}, {17, 1}, {32, 1}, {33, 2}, {8192, 511}};
  for (const HexCase& c : cases) {
    std::vector<std::uint8_t> data(c.length);
    // The bytes vary with the index and start at 0xA5, so both letters and digits show up in the
    // dump.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 0xA5);
    std::string text = kivlog::HexText(data);
    SCOPED_TRACE(c.length);
    // Each byte costs two characters and each break one, so 17 bytes give 34 + 1 = 35.
    EXPECT_EQ(text.size(), c.length * 2 + c.lineFeeds);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.lineFeeds);
    if (!text.empty()) {
      EXPECT_NE(text.back(), '\n');
    }
    // Only uppercase hex digits and '\n' may appear, while record values elsewhere are printed in
    // lowercase.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) {
      return ch == '\n' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F');
    }));
  }
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F, 0xF0};
  EXPECT_EQ(kivlog::HexText(bytes), "00AB0FF0");
  std::vector<std::uint8_t> seventeen(17, 0x11);
  // The first sixteen bytes of 0x11 fill the first line with 32 '1' characters; the seventeenth
  // goes on a line of its own.
  EXPECT_EQ(kivlog::HexText(seventeen), std::string(32, '1') + "\n11");
}

// Fixture on a fresh TempRoot; its log folder exists only after CreateLogFolder, so tests can
// check behaviour both with and without it.
class LogFile : public ::testing::Test {
 protected:
  std::filesystem::path SkfLog() const { return root_.LogFolder() / "kivskflog.log"; }
  TempRoot root_;
};

// A missing folder is not an error: every writer returns 0, and neither the folder nor the "c"
// directory above it is made.
TEST_F(LogFile, WithoutFolderNothingIsCreatedAndResultIsZero) {
  const std::uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(Kiv_Log(kivlog::kError, __FILE__, __LINE__, "X", 1), 0);
  EXPECT_EQ(Kiv_LogHex(kivlog::kDebug, __FILE__, __LINE__, "T", data, 0), 0);
  EXPECT_EQ(kivlog::Write(kivlog::kCspShellLog, 4, "f", 1, "X", 0), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.LogFolder()));
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "c"));
}

TEST_F(LogFile, RecordsAppendWithCrLfAndPrivateMode) {
  root_.CreateLogFolder();
  EXPECT_EQ(Kiv_Log(kivlog::kError, "C:\\work\\dev.c", 42, "X", 0x6A82), 0);
  EXPECT_EQ(Kiv_Log(kivlog::kWarn, "dev.c", 43, "Y", 0), 0);
  // Levels 0 and 5 write nothing in the SKF variant, so only two records appear.
  EXPECT_EQ(Kiv_Log(0, "dev.c", 44, "level0", 0), 0);
  EXPECT_EQ(Kiv_Log(5, "dev.c", 45, "level5", 0), 0);
  EXPECT_EQ(MaskTimes(ReadFile(SkfLog())),
            "ERROR [TT:TT:TT][dev.c:42][X][0x6a82]\r\n"
            " WARN [TT:TT:TT][dev.c:43][Y][0x0]\r\n");
  // Masking with 0777 drops the file-type bits; the file is created readable and writable by its
  // owner only.
  struct stat st {};
  ASSERT_EQ(::stat(SkfLog().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, HexDumpIsOneRecordAndLimitedTo8192Bytes) {
  root_.CreateLogFolder();
  std::vector<std::uint8_t> data(17, 0xAB);
  EXPECT_EQ(Kiv_LogHex(kivlog::kDebug, "x/dev.c", 7, "Title", data, 3), 0);
  std::string text = ReadFile(SkfLog());
  // The title, the hex lines and the closing value form one record, and HexText's '\n' between
  // lines becomes "\r\n", as in messages.
  EXPECT_EQ(MaskTimes(text), "DEBUG [TT:TT:TT][dev.c:7][Title\r\nABABABABABABABABABABABABABABABAB\r\nAB][0x3]\r\n");

  // This is one byte over the 8192 limit: the call still returns 0 but writes nothing, so the file
  // is unchanged.
  std::vector<std::uint8_t> tooLong(8193, 0x01);
  EXPECT_EQ(Kiv_LogHex(kivlog::kDebug, "dev.c", 8, "T", tooLong, 0), 0);
  EXPECT_EQ(ReadFile(SkfLog()), text);

  std::vector<std::uint8_t> limit(8192, 0x01);
  EXPECT_EQ(Kiv_LogHex(kivlog::kDebug, "dev.c", 9, "T", limit, 0), 0);
  std::string after = ReadFile(SkfLog());
  // The growth is the header and closing text, whose masked-time length equals the real one, plus
  // 8192 × 2 hex characters, plus 511 breaks of two bytes each as CRLF.
  EXPECT_EQ(after.size() - text.size(), std::string("DEBUG [00:00:00][dev.c:9][T\r\n][0x0]\r\n").size() +
                                            8192 * 2 + 511 * 2);
}

// Engine level 9 writes a headerless "[0x7]" line and the engine dump goes to kivcsplog.log. The
// shell keeps only its level-4 record and writes no dump, and nothing reaches kivskflog.log.
TEST_F(LogFile, EachVariantWritesItsOwnFile) {
  root_.CreateLogFolder();
  const std::uint8_t data[2] = {0x12, 0x34};
  kivlog::Write(kivlog::kCspEngineLog, 9, "k.cpp", 1, "ignored", 0x7);
  kivlog::WriteHex(kivlog::kCspEngineLog, 4, "k.cpp", 2, "T", data, 0);
  kivlog::Write(kivlog::kCspShellLog, 4, "s.cpp", 3, "S", 0x99);
  kivlog::Write(kivlog::kCspShellLog, 2, "s.cpp", 4, "dropped", 0);
  kivlog::WriteHex(kivlog::kCspShellLog, 4, "s.cpp", 5, "no dump", data, 0);

  EXPECT_EQ(MaskTimes(ReadFile(root_.LogFolder() / "kivcsplog.log")),
            "[0x7]\r\nDEBUG [TT:TT:TT][k.cpp:2][T\r\n1234][0x0]\r\n");
  EXPECT_EQ(MaskTimes(ReadFile(root_.LogFolder() / "cspshelllog.log")),
            "DEBUG [TT:TT:TT][cspshell.cpp:3][S][0x0]\r\n");
  EXPECT_FALSE(std::filesystem::exists(SkfLog()));
}

// The log path is a symbolic link to a file outside the folder; the call returns 0 and the target
// keeps its contents.
TEST_F(LogFile, SymbolicLinkIsNotFollowed) {
  root_.CreateLogFolder();
  std::filesystem::path target = root_.path() / "target";
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, SkfLog());
  EXPECT_EQ(Kiv_Log(kivlog::kError, "dev.c", 1, "X", 0), 0);
  EXPECT_EQ(ReadFile(target), "keep");
}

// Where every account logs into one folder (sticky and open to all, like
// /tmp), a file another account made is written to, also where the kernel
// refuses creating-opens of it (fs.protected_regular); a FIFO planted there
// is passed over without waiting for a reader.
TEST_F(LogFile, AFileAnotherAccountMadeInASharedFolderIsWritten) {
  // Giving a file to another account with chown needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "making another account's file needs root";
  root_.CreateLogFolder();
  // Sticky and writable by all: the mode of a shared folder such as /tmp.
  ASSERT_EQ(::chmod(root_.LogFolder().c_str(), 01777), 0);
  { std::ofstream(SkfLog()) << "theirs\r\n"; }
  ASSERT_EQ(::chmod(SkfLog().c_str(), 0600), 0);
  // Handing the 0600 file to uid and gid 65534 makes it another account's file, which only its
  // owner and root may open.
  ASSERT_EQ(::chown(SkfLog().c_str(), 65534, 65534), 0);
  EXPECT_EQ(Kiv_Log(kivlog::kError, "dev.c", 1, "X", 0), 0);
  // The record is appended after the other account's line, which stays in place.
  EXPECT_EQ(MaskTimes(ReadFile(SkfLog())), "theirs\r\nERROR [TT:TT:TT][dev.c:1][X][0x0]\r\n");

  std::filesystem::remove(SkfLog());
  // Kiv_Log must return at once here, since waiting for a reader on the FIFO would hang the test;
  // lstat then confirms the FIFO was left as it was.
  ASSERT_EQ(::mkfifo(SkfLog().c_str(), 0666), 0);
  EXPECT_EQ(Kiv_Log(kivlog::kError, "dev.c", 2, "X", 0), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(SkfLog().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(LogFile, ConcurrentWritersNeverInterleaveInsideARecord) {
  root_.CreateLogFolder();
  constexpr int kThreads = 8;
  constexpr int kRecords = 150;
  // Records of over 3000 bytes, so text from two writers mixed inside one record breaks a line's
  // expected shape.
  const std::string padding(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kRecords; ++i) {
        std::string message = "T" + std::to_string(t) + "-" + std::to_string(i) + "-" + padding;
        Kiv_Log(kivlog::kDebug, "dev.c", 1, message, static_cast<std::uint32_t>(i));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // getline splits at '\n', so each line still ends in the '\r' of its CRLF.
  std::istringstream lines(MaskTimes(ReadFile(SkfLog())));
  const std::string head = "DEBUG [TT:TT:TT][dev.c:1][T";
  std::vector<int> perThread(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // DEBUG [TT:TT:TT][dev.c:1][T<t>-<i>-<padding>][0x<i>]\r
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line.substr(0, 80);
    std::istringstream fields(line.substr(head.size()));
    int thread = -1;
    int index = -1;
    char dash1 = 0, dash2 = 0;
    // The numbers stop at the dashes, which the char reads take; "T3-17-xxx" gives thread 3 and
    // index 17.
    fields >> thread >> dash1 >> index >> dash2;
    ASSERT_TRUE(fields && dash1 == '-' && dash2 == '-' && thread >= 0 && thread < kThreads) << line.substr(0, 80);
    std::ostringstream tail;
    // The value is printed as lowercase hex without padding, so index 149 gives "95".
    tail << std::hex << index;
    const std::string rest = padding + "][0x" + tail.str() + "]\r";
    std::string remaining;
    // The rest of the line must be exactly the padding, the value and "\r"; any foreign text
    // inside the record fails here.
    std::getline(fields, remaining);
    ASSERT_EQ(remaining, rest) << line.substr(0, 80);
    ++perThread[thread];
    ++count;
  }
  // 8 × 150 = 1200 lines with 150 per thread: no record lost, split or written twice.
  EXPECT_EQ(count, kThreads * kRecords);
  for (int n : perThread) EXPECT_EQ(n, kRecords);
}

}  // namespace
