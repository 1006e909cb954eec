/*
 * Tests CLogFile against real files under the temporary root that TempRootTest provides as root_.
 * LogLines parses what the log wrote: a UTF-16LE byte-order mark, CR LF line ends and a
 * "[hh:mm:ss]" prefix, which it strips. The tests check the exact lines, how Windows-style folders
 * map into the root, permissions, and refusal of folders the account does not own. They also cover
 * retention of old files, file naming, rotation at a size limit, lines from several threads, the
 * UTF-8 line sink and the tracing macros on the process-wide instance.
 */
#include "foundation/support/code_page.h"
#include "foundation/support/log_file.h"
#include "foundation/support/log_files.h"
#include "foundation/support/trace.h"
#include "temp_root.h"
#include "velk/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

namespace tessmoor {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which LogLines then reports through its
// size check.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of a log file without their time prefix, after checking the
// byte-order mark, the UTF-16LE line ends and the "[hh:mm:ss]" prefix.
std::vector<std::u16string> LogLines(const std::string& path) {
  const std::string bytes = ReadFile(path);
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE", 2));
  EXPECT_EQ(bytes.size() % 2, 0u);
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
  }
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(u"\r\n", start);
    EXPECT_NE(end, std::u16string::npos) << "last line without CR LF";
    // Stops at a line with no CR LF so that a partial last line is never returned.
    if (end == std::u16string::npos) break;
    const std::u16string line = text.substr(start, end - start);
    EXPECT_GE(line.size(), 10u);
    // The prefix is ten characters, such as "[02:55:51]": digits at 1, 2, 4, 5, 7 and 8, colons at
    // 3 and 6, and brackets at the ends.
    if (line.size() >= 10) {
      const std::u16string prefix = line.substr(0, 10);
      for (size_t i : {1u, 2u, 4u, 5u, 7u, 8u}) EXPECT_TRUE(prefix[i] >= u'0' && prefix[i] <= u'9');
      EXPECT_EQ(prefix[0], u'[');
      EXPECT_EQ(prefix[3], u':');
      EXPECT_EQ(prefix[6], u':');
      EXPECT_EQ(prefix[9], u']');
      lines.push_back(line.substr(10));
    }
    start = end + 2;
  }
  return lines;
}

// Widens each byte to one character, so it is only correct for ASCII input such as the decimal
// numbers it gets here.
std::u16string Wide(std::string_view s) { return std::u16string(s.begin(), s.end()); }

const std::u16string kStart = u"--------------------Start Log--------------------";
const std::u16string kEnd = u"---------------------End Log---------------------";

class LogFileTest : public TempRootTest {};

TEST_F(LogFileTest, WritesTheExactLines) {
  std::string fileName;
  {
    CLogFile log;
    log.Initialize(true, 7, u"C:/Logs/key");
    EXPECT_TRUE(log.IsEnabled());
    EXPECT_EQ(log.LogClass(), 7u);
    fileName = log.FileName();
    log.WriteLog("CDeviceManager::EnumDevices", 88, "Begin!");
    // An error line carries "[ERROR]" between the tag and the message.
    log.WriteErrorLog("CCryptoProvider::OpenByName", 132, "CryptAcquireContextA() failed! ulRes=0x%x", 0x80090016u);
    // The UTF-8 bytes of the argument come out in the file as the single character U+4E2D.
    log.WriteLog("CSession::Sign", 5, "Label:%s len=%d", "\xE4\xB8\xAD", 32);
    // A null format writes no line, so the file holds 7 lines rather than 8.
    log.WriteLog("CSession::Sign", 6, nullptr);
  }
  // "C:/Logs/key" is the folder C:\Logs\key of the system root.
  const std::string folder = root_ + "/c/Logs/key";
  // The drive letter becomes a lower-case folder under root_, and forward slashes are accepted as
  // separators.
  ASSERT_EQ(fs::path(fileName).parent_path().string(), folder);
  EXPECT_TRUE(IsOwnLogFileName(fs::path(fileName).filename().string()));
  const std::vector<std::u16string> lines = LogLines(fileName);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], kStart);
  EXPECT_EQ(lines[1], u"The module running under Admin mode.");
  // rfind with position 0 matches only at the start, so this checks a prefix.
  EXPECT_EQ(lines[2].rfind(u"The host application is: /", 0), 0u);
  EXPECT_TRUE(lines[2].ends_with(u"tessmoor_support_tests."));
  EXPECT_EQ(lines[3], u"[CDeviceManager::EnumDevices()][88] Begin!");
  EXPECT_EQ(lines[4], u"[CCryptoProvider::OpenByName()][132] [ERROR]CryptAcquireContextA() failed! ulRes=0x80090016");
  EXPECT_EQ(lines[5], u"[CSession::Sign()][5] Label:\u4E2D len=32");
  EXPECT_EQ(lines[6], kEnd);

  // Folder and file are the user's alone.
  struct stat st{};
  // The log makes its folder 0700 and its file 0600, whatever the umask would otherwise allow.
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(fileName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, OffWritesNothingAndTouchesNothing) {
  const std::string folder = root_ + "/c/Logs";
  fs::create_directories(folder);
  const std::string old = folder + "/01010000000000.log";
  std::ofstream(old) << "x";
  // A 90-day-old file with one of the log's own names would fall under retention, so its survival
  // shows that a disabled log runs no cleanup.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 90);
  fs::last_write_time(old, past);

  CLogFile log;
  log.Initialize(false, 1, u"C:\\Logs\\key");
  EXPECT_FALSE(log.IsEnabled());
  EXPECT_FALSE(log.Open());
  log.WriteLog("A::B", 1, "Begin!");
  EXPECT_TRUE(log.FileName().empty());
  // A disabled log creates no folder either.
  EXPECT_FALSE(fs::exists(folder + "/key"));
  EXPECT_TRUE(fs::exists(old));
}

TEST_F(LogFileTest, DefaultFolderIsUnderTheUsersAppData) {
  CLogFile log;
  // An empty folder selects the default under the user's profile, as the following checks spell
  // out.
  log.Initialize(true, 0, u"");
  const fs::path file = log.FileName();
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(file.parent_path().filename(), "Logs");
  EXPECT_EQ(file.parent_path().parent_path().filename(), "VELK");
  EXPECT_EQ(file.string().rfind(root_ + "/c/Users/", 0), 0u);
  EXPECT_NE(file.string().find("/AppData/Roaming/VELK/Logs/"), std::string::npos);
}

// The folder of another account, one anybody may write, or a link to a
// folder somebody chose: no file is written there and no old file deleted.
TEST_F(LogFileTest, AFolderNotTheAccountsOwnGetsNoFileAndKeepsItsFiles) {
  const fs::path logs = fs::path(root_) / "c/Logs";
  const fs::path chosen = fs::path(root_) / "chosen";
  struct Case {
    const char* what;
    std::function<void()> make;  // makes the folder that then holds the old file
    fs::path holder;
    bool needsRoot;
  };
  const Case cases[] = {
      {"a link to another folder",
       [&] {
         fs::create_directories(chosen);
         fs::create_directories(logs.parent_path());
         fs::create_directory_symlink(chosen, logs);
       },
       chosen, false},
      {"a folder anybody may write",
       [&] {
         fs::create_directories(logs);
         fs::permissions(logs, fs::perms::all);
       },
       logs, false},
      {"another account's folder",
       [&] {
         fs::create_directories(logs);
         ASSERT_EQ(chown(logs.c_str(), 65534, 65534), 0);
       },
       logs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The chown case needs root; without it the case is skipped and the other two still run.
    if (c.needsRoot && geteuid() != 0) continue;
    // Each case starts from a fresh tree so that earlier links or permissions do not leak in.
    fs::remove_all(fs::path(root_) / "c");
    fs::remove_all(chosen);
    c.make();
    // An ASSERT inside make only leaves the lambda, so this check stops the test after a fatal
    // failure.
    if (HasFatalFailure()) return;
    const fs::path old = c.holder / "01010000000000.log";
    std::ofstream(old) << "x";
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 60));
    CLogFile log;
    log.Initialize(true, 0, u"C:\\Logs");
    EXPECT_TRUE(log.FileName().empty());
    EXPECT_TRUE(fs::exists(old));
    // Exactly one entry, the old file, shows that no log file was created and nothing was deleted.
    EXPECT_EQ(std::distance(fs::directory_iterator(c.holder), fs::directory_iterator()), 1);
  }
}

// On an installed machine every account may make folders in the shared
// "c/Users", the user's "c/Users/<name>" too. Root's log goes into root's
// own profile all the same: nothing is written into, or deleted from, the
// folder another account linked there.
TEST_F(LogFileTest, TheDefaultFolderIsTheAccountsOwnWhateverAnotherMadeFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const fs::path users = fs::path(root_) / "c/Users";
  // Lets the unprivileged account traverse root_ to reach c/Users.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  fs::create_directories(users);
  // Mode 01777 is world-writable with the sticky bit, so any account can create the user's folder
  // first.
  ASSERT_EQ(chmod(users.c_str(), 01777), 0);
  const fs::path data = fs::path(root_) / "data";
  ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
  // A folder of root's alone, with a file named as the log names its own.
  const fs::path closed = fs::path(root_) / "closed";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  const fs::path old = closed / "01010000000000.log";
  std::ofstream(old) << "root's own";
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 60));

  // The planted folder is named after the current user, so it sits where a profile path built from
  // the name would look.
  char name[LOGIN_NAME_MAX + 1];
  const size_t length = velk_user_name(name, sizeof name);
  ASSERT_LT(length, sizeof name);
  const fs::path planted = users / std::string(name, length);
  // The child drops to uid and gid 65534 and plants a Logs link to the closed folder. _exit keeps
  // the child from running the parent's exit handlers.
  const pid_t pid = fork();
  if (pid == 0) {
    std::error_code ec;
    const bool made = setgid(65534) == 0 && setuid(65534) == 0 &&
                      fs::create_directories(planted / "AppData/Roaming/VELK", ec) &&
                      symlink(closed.c_str(), (planted / "AppData/Roaming/VELK/Logs").c_str()) == 0;
    _exit(made ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // XDG_DATA_HOME points the account's own profile at data; it is unset once the log is destroyed.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  std::string file;
  {
    CLogFile log;
    log.Initialize(true, 0, u"");
    file = log.FileName();
  }
  unsetenv("XDG_DATA_HOME");
  // The log goes into data/velk/profile rather than the planted c/Users folder.
  EXPECT_EQ(fs::path(file).parent_path(), data / "velk/profile/AppData/Roaming/VELK/Logs");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_EQ(std::distance(fs::directory_iterator(closed), fs::directory_iterator()), 1);
}

// The folder with its separator and the file name must fit 259 characters.
TEST_F(LogFileTest, TooLongFolderLeavesNoFile) {
  // fits is "C:\" plus 237 characters, 240 in total. Adding the separator and an 18-character name
  // such as "03220255510123.log" gives exactly 259, and one more character in tooLong gives 260.
  const std::u16string fits = u"C:\\" + std::u16string(240 - 3, u'f');
  const std::u16string tooLong = fits + u"g";
  {
    CLogFile log;
    log.Initialize(true, 0, tooLong);
    EXPECT_TRUE(log.FileName().empty());
    // A line written without a file is dropped silently.
    log.WriteLog("A::B", 1, "dropped");
  }
  // Neither log created anything under root_/c.
  EXPECT_FALSE(fs::exists(root_ + "/c"));
  CLogFile log;
  log.Initialize(true, 0, fits);
  EXPECT_FALSE(log.FileName().empty());
  EXPECT_TRUE(fs::exists(log.FileName()));
}

TEST_F(LogFileTest, UnmappableFolderLeavesNoFile) {
  CLogFile log;
  // A relative path has no drive to map, so no file is chosen.
  log.Initialize(true, 0, u"relative\\logs");
  EXPECT_TRUE(log.FileName().empty());
  EXPECT_FALSE(log.Open());
}

TEST_F(LogFileTest, OpeningAgainEmptiesTheFile) {
  CLogFile log;
  log.Initialize(true, 0, u"C:\\Logs");
  log.WriteLog("A::B", 1, "first run");
  // Reopening truncates the file. Only the three start lines and the second run remain, four lines
  // in all.
  ASSERT_TRUE(log.Open());
  log.WriteLog("A::B", 2, "second run");
  const std::vector<std::u16string> lines = LogLines(log.FileName());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kStart);
  EXPECT_EQ(lines[3], u"[A::B()][2] second run");
}

TEST_F(LogFileTest, InitializeDeletesOnlyItsOwnOldFiles) {
  const std::string folder = root_ + "/c/Logs";
  fs::create_directories(folder);
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 60);
  // All three files are 60 days old, but only the one named as the log names its own files is
  // deleted.
  for (const char* name : {"01010000000000.log", "notes.log", "01010000000000.txt"}) {
    std::ofstream(folder + "/" + name) << "x";
    fs::last_write_time(folder + "/" + name, past);
  }
  CLogFile log;
  log.Initialize(true, 0, u"C:\\Logs");
  EXPECT_FALSE(fs::exists(folder + "/01010000000000.log"));
  EXPECT_TRUE(fs::exists(folder + "/notes.log"));
  EXPECT_TRUE(fs::exists(folder + "/01010000000000.txt"));
  EXPECT_TRUE(fs::exists(log.FileName()));
}

TEST_F(LogFileTest, RetentionBoundary) {
  const std::string folder = root_ + "/logs";
  fs::create_directories(folder + "/01010000000009.log");  // a folder is never touched
  const time_t now = 1700000000;
  struct Case {
    const char* name;
    time_t age;
    bool stays;
  };
  // 2592000 seconds is 30 days. A file exactly that old stays, and one second more gets it
  // deleted. Files dated in the future stay, backups ending ".1.log" follow the same rule, and
  // names outside the pattern are never removed.
  const Case cases[] = {
      {"01010000000001.log", 2592000, true},
      {"01010000000002.log", 2592001, false},
      {"01010000000003.log", 0, true},
      {"01010000000004.log", -86400, true},  // written "in the future"
      {"other.log", 2592001 * 4, true},
      {"01010000000005.log.bak", 2592001 * 4, true},
      {"01010000000007.1.log", 2592001, false},  // a full file's backup
      {"01010000000008.1.log", 2592000, true},
      {"0101000000006.log", 2592001 * 4, true},  // 13 digits: not one of ours
  };
  for (const Case& c : cases) {
    const std::string path = folder + "/" + c.name;
    std::ofstream(path) << "x";
    const timespec times[2] = {{now - c.age, 0}, {now - c.age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // The current time is passed in, so ages are measured from now rather than the clock.
  DeleteOldLogFiles(folder, UtcTimeFromTimespec(timespec{now, 0}));
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(folder + "/" + c.name), c.stays) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(folder + "/01010000000009.log"));
}

TEST(LogFileNames, MonthDayTimeAndMilliseconds) {
  SYSTEMTIME t;
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 22;
  t.wHour = 2;
  t.wMinute = 55;
  t.wSecond = 51;
  t.wMilliseconds = 123;
  // Month, day, hour, minute and second take two digits each, followed by four for milliseconds:
  // 03 22 02 55 51 0123.
  EXPECT_EQ(MakeLogFileName(t), "03220255510123.log");
  EXPECT_TRUE(IsOwnLogFileName("03220255510123.log"));
  // The backup inserts ".1" before ".log", and that one form also counts as the log's own.
  EXPECT_EQ(LogBackupName("/logs/03220255510123.log"), "/logs/03220255510123.1.log");
  EXPECT_TRUE(IsOwnLogFileName("03220255510123.1.log"));
  // Rejected: 13 digits, a non-digit, an upper-case extension, another name, an empty name, and
  // backup numbers other than a single ".1".
  for (const char* name : {"0322025551012.log", "0322025551012x.log", "03220255510123.LOG", "a.log", "",
                           "0322025551012.1.log", "03220255510123.2.log", "03220255510123.1.1.log"}) {
    EXPECT_FALSE(IsOwnLogFileName(name)) << name;
  }
}

// A file never grows past its limit: when full it becomes the backup (one
// only) and the file starts again with its start lines; no line is lost
// between the two, and a line longer than half the limit is cut.
TEST_F(LogFileTest, AFullFileBecomesTheBackupAndStartsAgain) {
  constexpr uint64_t kLimit = 4096;
  CLogFile log(kLimit);
  log.Initialize(true, 0, u"C:\\Logs");
  const std::string file = log.FileName();
  const std::string backup = LogBackupName(file);
  for (int i = 0; i < 40; ++i) log.WriteLog("T::Run", i, "%s", std::string(100, 'a').c_str());
  log.WriteLog("T::Run", 99, "%s", std::string(5000, 'z').c_str());
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_LE(fs::file_size(file), kLimit);
  EXPECT_LE(fs::file_size(backup), kLimit);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(file).parent_path()), fs::directory_iterator()), 2);

  const std::vector<std::u16string> older = LogLines(backup);
  const std::vector<std::u16string> newer = LogLines(file);
  for (const auto* lines : {&older, &newer}) {
    ASSERT_GT(lines->size(), 3u);
    EXPECT_EQ((*lines)[0], kStart);
    EXPECT_EQ((*lines)[1], u"The module running under Admin mode.");
  }
  // The numbers run on from the backup into the file.
  auto number = [](const std::u16string& line) {
    // Extracts the number between "][" and "] " in a line such as "[T::Run()][7] aaa".
    return std::stoi(std::string(line.begin() + line.find(u"][") + 2, line.begin() + line.find(u"] ")));
  };
  int expected = number(older[3]);
  for (const auto* lines : {&older, &newer}) {
    for (size_t i = 3; i < lines->size(); ++i) {
      const int n = number((*lines)[i]);
      EXPECT_EQ(n, expected == 40 ? 99 : expected) << i;
      expected = n + 1;
    }
  }
  EXPECT_EQ(expected, 100);
  // The long line, cut: prefix, text and line end make half the limit.
  EXPECT_EQ(newer.back(), u"[T::Run()][99] " + std::u16string(kLimit / 4 - 12 - 15, u'z'));
}

TEST_F(LogFileTest, ThreadsNeverInterleaveLines) {
  CLogFile log;
  log.Initialize(true, 0, u"C:\\Logs");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads write 50 lines each, every line filled with its thread's letter.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i) log.WriteLog("T::Run", t, "%s", std::string(100, static_cast<char>('a' + t)).c_str());
    });
  }
  for (auto& th : threads) th.join();
  const std::vector<std::u16string> lines = LogLines(log.FileName());
  // Three start lines plus 200 written lines. There is no end line because the log is still open.
  ASSERT_EQ(lines.size(), 3u + 200u);
  for (size_t i = 3; i < lines.size(); ++i) {
    // The last character identifies the writing thread, so each line must equal the one that
    // thread formatted.
    const char16_t c = lines[i].back();
    EXPECT_EQ(lines[i], u"[T::Run()][" + Wide(std::to_string(c - u'a')) + u"] " + std::u16string(100, c));
  }
}

// A line sink gets every line the file gets, in order and as UTF-8; it
// still gets them when the file cannot be made, nothing while logging is
// off, and nothing more once cleared.
TEST_F(LogFileTest, TheLineSinkGetsEachLineOfTheFile) {
  std::vector<std::string> sunk;
  std::string fileName;
  {
    CLogFile log;
    log.SetLineSink([&sunk](std::string_view line) { sunk.emplace_back(line); });
    // Before Initialize, logging is off, so the sink gets nothing.
    log.WriteLog("CTest::Off", 1, "not written");
    EXPECT_TRUE(sunk.empty()) << "logging is off";
    log.Initialize(true, 0, u"C:\\Logs");
    fileName = log.FileName();
    log.WriteLog("CSession::Sign", 5, "Label:%s", "\xE4\xB8\xAD");
    log.WriteErrorLog("CTest::Fail", 9, "ulRes=0x%x", 0x10u);
  }
  const std::vector<std::u16string> lines = LogLines(fileName);
  // Start, admin and host lines, two written lines and the end line written at destruction, which
  // the sink receives too.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back(), kEnd);
  ASSERT_EQ(sunk.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // value_or(u"?") makes invalid UTF-8 fail the comparison instead of throwing.
    EXPECT_EQ(CodePageToWide(sunk[i], CodePage::Utf8).value_or(u"?"), lines[i]) << i;
  }
  EXPECT_EQ(sunk[3], "[CSession::Sign()][5] Label:\xE4\xB8\xAD");
  EXPECT_EQ(sunk[4], "[CTest::Fail()][9] [ERROR]ulRes=0x10");

  // No file (the folder is too long), the sink alone; then cleared.
  sunk.clear();
  CLogFile log;
  log.SetLineSink([&sunk](std::string_view line) { sunk.emplace_back(line); });
  // A 300-character folder cannot hold a file, yet lines still reach the sink.
  log.Initialize(true, 0, u"C:\\" + std::u16string(300, u'x'));
  EXPECT_TRUE(log.FileName().empty());
  log.WriteLog("CTest::NoFile", 2, "still %s", "sunk");
  // An empty function clears the sink, so the next line reaches no one.
  log.SetLineSink({});
  log.WriteLog("CTest::NoFile", 3, "after the sink went");
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0], "[CTest::NoFile()][2] still sunk");
}

// The tracing helpers go to the process's one log.
TEST_F(LogFileTest, TraceHelpersUseTheProcessLog) {
  // GetInstance returns the same object on each call.
  CLogFile& log = CLogFile::GetInstance();
  EXPECT_EQ(&log, &CLogFile::GetInstance());
  log.Initialize(true, 0, u"C:\\Logs");
  // The macros record the line they appear on, starting with the line after this one.
  const int beginLine = __LINE__ + 1;
  KM_TRACE_BEGIN("CTest::Method");
  KM_TRACE_ERROR("CTest::Method", "m_hProv is NULL!");
  KM_TRACE("CTest::Method", "Return the requested length:0x%x", 0x100u);
  KM_TRACE_END("CTest::Method");
  // The lines are read while the log is still open, so there is no end line: 3 start lines plus 4
  // traced lines.
  const std::vector<std::u16string> lines = LogLines(log.FileName());
  // The instance lives for the whole process, so it is switched off here rather than left enabled.
  log.Initialize(false, 0, u"");
  ASSERT_EQ(lines.size(), 7u);
  const std::u16string tag = u"[CTest::Method()][";
  EXPECT_EQ(lines[3], tag + Wide(std::to_string(beginLine)) + u"] Begin!");
  EXPECT_EQ(lines[4], tag + Wide(std::to_string(beginLine + 1)) + u"] [ERROR]m_hProv is NULL!");
  EXPECT_EQ(lines[5], tag + Wide(std::to_string(beginLine + 2)) + u"] Return the requested length:0x100");
  EXPECT_EQ(lines[6], tag + Wide(std::to_string(beginLine + 3)) + u"] End!");
}

}  // namespace
}  // namespace tessmoor
