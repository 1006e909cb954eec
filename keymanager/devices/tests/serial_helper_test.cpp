// The shared serial-number helper against our stand-in library.
#include "devices/serial_helper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tessmoor::CHaiTaiKeyApi;

// Each test gets its own directory under the temp path, named by process id and test name, holding
// the answers file the helper library reads and the log it writes; both paths reach the library
// through environment variables set before any instance is made.
class SerialHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("serial-helper-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    answers_ = dir_ / "answers";
    log_ = dir_ / "log";
    setenv("VELK_SERIAL_HELPER_FILE", answers_.c_str(), 1);
    setenv("VELK_SERIAL_HELPER_LOG", log_.c_str(), 1);
    // The default answer gives the name "KEY 1" the serial "SN-0001".
    Answer("KEY 1\tSN-0001\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Overwrites the whole file, so each call replaces the earlier answers rather than adding to
  // them.
  void Answer(const std::string& text) { std::ofstream(answers_) << text; }
  std::vector<std::string> Log() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Counts whole-line matches only, so looking for "load" does not also count the "unload" lines.
  size_t Count(const std::string& what) const {
    size_t n = 0;
    for (const auto& line : Log()) n += line == what;
    return n;
  }

  std::filesystem::path dir_, answers_, log_;
};

// One "load" line shows that both GetInstance calls share a single library load; it stays loaded
// after the first Release and unloads only when the second Release drops the count to zero.
TEST_F(SerialHelperTest, SamePathSharesOneLoadUntilLastRelease) {
  CHaiTaiKeyApi* first = CHaiTaiKeyApi::GetInstance(SERIAL_HELPER_LIBRARY);
  ASSERT_NE(first, nullptr);
  CHaiTaiKeyApi* second = CHaiTaiKeyApi::GetInstance(SERIAL_HELPER_LIBRARY);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Count("load"), 1u);
  EXPECT_EQ(CHaiTaiKeyApi::InstanceCount(), 1u);

  first->Release();
  EXPECT_EQ(Count("unload"), 0u);
  uint8_t serial[32] = {};
  uint32_t length = sizeof serial;
  // length goes in as 32 and must come back as 7, the bytes of "SN-0001" without a terminator,
  // since the compared string is built from exactly length bytes.
  EXPECT_EQ(second->ReadDSN("KEY 1", serial, &length), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), length), "SN-0001");

  second->Release();
  EXPECT_EQ(Count("unload"), 1u);
  EXPECT_EQ(CHaiTaiKeyApi::InstanceCount(), 0u);
}

// Instances are matched by the path string, not by the file it names, so two spellings give two
// loads.
TEST_F(SerialHelperTest, PathMatchIsExact) {
  // The same file through another spelling of its path is another instance.
  const std::string other = std::filesystem::path(SERIAL_HELPER_LIBRARY).parent_path().string() +
                            "/./" + std::filesystem::path(SERIAL_HELPER_LIBRARY).filename().string();
  CHaiTaiKeyApi* a = CHaiTaiKeyApi::GetInstance(SERIAL_HELPER_LIBRARY);
  CHaiTaiKeyApi* b = CHaiTaiKeyApi::GetInstance(other.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(CHaiTaiKeyApi::InstanceCount(), 2u);
  a->Release();
  b->Release();
  EXPECT_EQ(CHaiTaiKeyApi::InstanceCount(), 0u);
}

// nullptr, the empty string and a file that does not exist all give no instance and leave the
// count at zero.
TEST_F(SerialHelperTest, NoInstanceForEmptyOrUnloadablePath) {
  EXPECT_EQ(CHaiTaiKeyApi::GetInstance(nullptr), nullptr);
  EXPECT_EQ(CHaiTaiKeyApi::GetInstance(""), nullptr);
  EXPECT_EQ(CHaiTaiKeyApi::GetInstance((dir_ / "missing.so").c_str()), nullptr);
  EXPECT_EQ(CHaiTaiKeyApi::InstanceCount(), 0u);
}

// Each rejected call returns 0x81000004 before reaching the library, which the missing "connect
// KEY 1" log line confirms; a null buffer with a non-null length is a length query and reports 32
// whatever length held.
TEST_F(SerialHelperTest, ArgumentsAndLengthQuery) {
  CHaiTaiKeyApi* helper = CHaiTaiKeyApi::GetInstance(SERIAL_HELPER_LIBRARY);
  ASSERT_NE(helper, nullptr);
  uint8_t serial[32];
  uint32_t length = sizeof serial;
  EXPECT_EQ(helper->ReadDSN(nullptr, serial, &length), 0x81000004u);
  EXPECT_EQ(helper->ReadDSN("", serial, &length), 0x81000004u);
  EXPECT_EQ(helper->ReadDSN("KEY 1", serial, nullptr), 0x81000004u);
  length = 0;
  EXPECT_EQ(helper->ReadDSN("KEY 1", nullptr, &length), 0u);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(Count("connect KEY 1"), 0u);  // nothing reached the library
  helper->Release();
}

TEST_F(SerialHelperTest, LibraryFailuresGiveGeneralFailure) {
  CHaiTaiKeyApi* helper = CHaiTaiKeyApi::GetInstance(SERIAL_HELPER_LIBRARY);
  ASSERT_NE(helper, nullptr);
  // Each answer makes the library fail in a different way, and all four must come back as the same
  // 0x81000006.
  for (const char* answer : {"!connect-fail\n", "!null-handle\n", "!read-fail\n", "OTHER\tX\n"}) {
    Answer(answer);
    uint8_t serial[32];
    uint32_t length = sizeof serial;
    EXPECT_EQ(helper->ReadDSN("KEY 1", serial, &length), 0x81000006u) << answer;
  }
  // A read that failed after connecting still disconnects.
  EXPECT_EQ(Count("disconnect"), 2u);
  helper->Release();
}

TEST_F(SerialHelperTest, LongAnswerReportsWhatTheLibrarySaid) {
  CHaiTaiKeyApi* helper = CHaiTaiKeyApi::GetInstance(SERIAL_HELPER_LIBRARY);
  ASSERT_NE(helper, nullptr);
  Answer("!long\n");
  uint8_t room[128] = {};
  // Only 32 bytes are offered while the buffer really holds 128, so the 100 reported exceeds the
  // offer yet still fits in room.
  uint32_t length = 32;
  EXPECT_EQ(helper->ReadDSN("KEY 1", room, &length), 0u);
  // The device object clips to the least of its room, the offer and this.
  EXPECT_EQ(length, 100u);
  helper->Release();
}

// A library lacking the read export still yields an instance, but ReadDSN returns 0x8100000B
// without connecting.
TEST_F(SerialHelperTest, LibraryWithoutReadExportHasNoSerial) {
  CHaiTaiKeyApi* helper = CHaiTaiKeyApi::GetInstance(SERIAL_HELPER_NO_READ_LIBRARY);
  ASSERT_NE(helper, nullptr);
  uint8_t serial[32];
  uint32_t length = sizeof serial;
  EXPECT_EQ(helper->ReadDSN("KEY 1", serial, &length), 0x8100000Bu);
  EXPECT_EQ(Count("connect KEY 1"), 0u);
  helper->Release();
}

}  // namespace
