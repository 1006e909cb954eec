// The log: settings from the environment, the entry format, the hex dump,
// rotation, file modes and the dumps that must not carry secrets.
#include "halvex_log.h"
#include "testkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using halvex::CII_LogInit;
using halvex::CII_LogWrite;

// Sets or clears one variable for the test's lifetime.
class EnvVar {
 public:
  // Records the variable's current value before changing it, so the destructor can put back
  // exactly what was there; a nullopt value unsets the variable instead of setting it to an empty
  // string.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Restores the state saved at construction: a variable that had a value gets it back, and one
  // that was unset is unset again.
  ~EnvVar() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  // Empty when the variable was unset at construction, which keeps "unset" apart from "set to an
  // empty string".
  std::optional<std::string> saved_;
};

// Reads in binary mode so the "\r\n" line ends reach the format checks untranslated; a file that
// cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own SimFolder root, and the optional EnvVar members keep configure's
// variables set until the fixture is destroyed.
class Log : public ::testing::Test {
 protected:
  fs::path debugPath() const { return sim_.root() / "debug.log"; }
  fs::path errorPath() const { return sim_.root() / "error.log"; }
  // Points the log at two files of the test's root, at `level`.
  void configure(const char* level, const char* size = "10") {
    // emplace destroys any earlier EnvVar first, which restores the original value before the new
    // one saves it, so the final restore still returns the variable to its state before the test.
    debug_.emplace("KIV_LOG_DEBUG_FILE", debugPath().string());
    error_.emplace("KIV_LOG_ERROR_FILE", errorPath().string());
    level_.emplace("KIV_LOG_LEVEL", level);
    size_.emplace("KIV_LOG_SIZE", size);
    // The variables above take effect only here, because the settings are read when the log is
    // initialised.
    CII_LogInit();
  }
  // TearDown runs before the members are destroyed, so the settings loaded here stay in the log
  // after its local EnvVars and the fixture's EnvVars have restored the environment.
  void TearDown() override {
    // The next test starts from a silent log again.
    EnvVar level("KIV_LOG_LEVEL", "FATAL");
    // Paths inside a folder that does not exist, together with level FATAL, keep stray entries
    // from a later test out of any test root.
    EnvVar debug("KIV_LOG_DEBUG_FILE", "/nonexistent/d.log");
    EnvVar error("KIV_LOG_ERROR_FILE", "/nonexistent/e.log");
    CII_LogInit();
  }

  tokensim::testkit::SimFolder sim_;
  std::optional<EnvVar> debug_, error_, level_, size_;
};

// Matching is by leading characters and is case-sensitive: "DEBUGGING" counts as DEBUG (4), while
// "debug", an empty value, an unknown word and an unset variable all fall back to 2, the ERROR
// level.
TEST_F(Log, LevelIsChosenByLeadingCharacters) {
  struct Case {
    std::optional<std::string> value;
    int level;
  };
  const std::vector<Case> cases = {
      {"DEBUG", 4}, {"DEBUGGING", 4}, {"WARN", 3}, {"WARNING", 3}, {"ERROR", 2},
      {"FATAL", 1}, {"debug", 2},     {"", 2},     {"TRACE", 2},   {std::nullopt, 2},
  };
  // Each case's EnvVar is destroyed at the end of its iteration, so only KIV_LOG_LEVEL differs
  // between cases.
  for (const Case& c : cases) {
    EnvVar level("KIV_LOG_LEVEL", c.value);
    CII_LogInit();
    EXPECT_EQ(halvex::currentLogSettings().level, c.level) << c.value.value_or("(unset)");
  }
}

// Leading blanks and signs are accepted and trailing text is ignored ("  7MB" gives 7), text with
// no digits gives 0, an unset variable gives 10, and 99999999999 is held at 2147483647.
TEST_F(Log, SizeIsReadAsAtoiDoes) {
  struct Case {
    std::optional<std::string> value;
    int size;
  };
  const std::vector<Case> cases = {{"5", 5},   {"  7MB", 7},         {"-3", -3}, {"abc", 0},
                                   {"+12", 12}, {std::nullopt, 10}, {"99999999999", 2147483647}};
  for (const Case& c : cases) {
    EnvVar size("KIV_LOG_SIZE", c.value);
    CII_LogInit();
    EXPECT_EQ(halvex::currentLogSettings().sizeLimit, c.size) << c.value.value_or("(unset)");
  }
}

TEST_F(Log, EntryHeadCodeLengthAndHexDumpWithCrLf) {
  configure("DEBUG");
  const std::vector<uint8_t> data(17, 0xAB);
  // From the expected head: 42 is the line and 48 is the code, which is printed as [0x30]=[48];
  // the file is shown only by its last path component.
  CII_LogWrite("/src/device.cpp", "hello", halvex::kLogDebug, 42, 48, data.data(), 17);
  const std::string text = readFile(debugPath());
  const std::regex head(
      R"(^\[DEBUG\] \[APPNAME:[^\]]+\]  \[TIME: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[FILE: device.cpp\]  \[LINE:42\] hello \[0x30\]=\[48\] \[Len: 17\]\r\n)");
  EXPECT_TRUE(std::regex_search(text, head)) << text;
  std::string row;
  // Each byte is two uppercase hex digits and a blank, 16 to a row behind a 12-blank indent, so 17
  // bytes make one full row and a row holding one byte.
  for (int i = 0; i < 16; ++i) row += "AB ";
  // 16 bytes, a line break, 12 blanks, the 17th byte, the end of the dump
  // and the empty line that ends every entry.
  EXPECT_NE(text.find("            " + row + "\r\n            AB \r\n\r\n"), std::string::npos)
      << text;
  // The first line break must be preceded by '\r', which proves the entry uses CRLF rather than a
  // bare '\n'.
  EXPECT_EQ(text.find('\n') - 1, text.find("\r\n"));
  EXPECT_TRUE(fs::exists(debugPath()));
  // A DEBUG entry goes only to the debug file; the error file is never created.
  EXPECT_FALSE(fs::exists(errorPath()));
}

// Exactly 16 bytes fill one row, so the row after it holds only the 12-blank indent before the
// entry's closing empty line.
TEST_F(Log, SixteenBytesEndWithALineOfBlanks) {
  configure("DEBUG");
  const std::vector<uint8_t> data(16, 0x01);
  CII_LogWrite("x", "m", halvex::kLogDebug, 1, 0, data.data(), 16);
  std::string row;
  for (int i = 0; i < 16; ++i) row += "01 ";
  EXPECT_NE(readFile(debugPath()).find(row + "\r\n            \r\n\r\n"), std::string::npos);
}

// At level WARN the debug entry is dropped and no debug file is made, while WARN, ERROR and FATAL
// entries all go to the error file.
TEST_F(Log, LevelsGoToTheirFilesAndAboveTheLevelNothing) {
  configure("WARN");
  CII_LogWrite("x", "dbg", halvex::kLogDebug, 1, 0, nullptr, 0);
  CII_LogWrite("x", "wrn", halvex::kLogWarn, 2, 0, nullptr, 0);
  CII_LogWrite("x", "err", halvex::kLogError, 3, 0, nullptr, 0);
  CII_LogWrite("x", "ftl", halvex::kLogFatal, 4, 0, nullptr, 0);
  EXPECT_FALSE(fs::exists(debugPath()));
  const std::string text = readFile(errorPath());
  EXPECT_NE(text.find("[WARN] [APPNAME:"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] [APPNAME:"), std::string::npos);
  EXPECT_NE(text.find("[LINE:3] err [0x0]=[0]\r\n"), std::string::npos);
  // FATAL: one blank before [LINE and none after the message.
  EXPECT_NE(text.find("[FILE: x] [LINE:4] ftl[0x0]=[0]\r\n"), std::string::npos) << text;
  // The error file must be created with mode 0600, readable and writable only by its owner.
  struct stat st {};
  ASSERT_EQ(stat(errorPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// By default the files are the account's own: "c/halvex" in a root of the
// user's own, written only while that folder is there (it is not made).
TEST_F(Log, DefaultPathsInARootOfTheUsersOwnAreItsHalvexFolder) {
  // With both paths unset the default folder is used; the first write happens before that folder
  // exists, so it is lost and creates nothing.
  EnvVar debug("KIV_LOG_DEBUG_FILE", std::nullopt);
  EnvVar error("KIV_LOG_ERROR_FILE", std::nullopt);
  EnvVar level("KIV_LOG_LEVEL", "DEBUG");
  CII_LogInit();
  const fs::path folder = sim_.root() / "c" / "halvex";
  CII_LogWrite("x", "lost", halvex::kLogError, 1, 0, nullptr, 0);
  EXPECT_FALSE(fs::exists(sim_.root() / "c"));
  fs::create_directories(folder);
  CII_LogWrite("x", "kept", halvex::kLogError, 1, 0, nullptr, 0);
  // Once the folder exists, a debug entry goes to HalvexDebug.log beside the error file.
  CII_LogWrite("x", "debug", halvex::kLogDebug, 1, 0, nullptr, 0);
  EXPECT_EQ(halvex::currentLogSettings().debugPath, (folder / "HalvexDebug.log").string());
  EXPECT_EQ(halvex::currentLogSettings().errorPath, (folder / "HalvexError.log").string());
  EXPECT_NE(readFile(folder / "HalvexError.log").find("kept"), std::string::npos);
  EXPECT_NE(readFile(folder / "HalvexDebug.log").find("debug"), std::string::npos);
}

// Where "c/halvex" is the machine's shared folder, each user's files are in
// the user's own data folder, which the first entry makes.
TEST_F(Log, DefaultPathsBesideASharedFolderAreInTheUsersDataFolder) {
  // The shared folder gets mode 1777 (every permission plus the sticky bit), and the data folder
  // is kept at 0700.
  const fs::path shared = sim_.root() / "c" / "halvex";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path data = sim_.root() / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  EnvVar xdg("XDG_DATA_HOME", data.string());
  EnvVar debug("KIV_LOG_DEBUG_FILE", std::nullopt);
  EnvVar error("KIV_LOG_ERROR_FILE", std::nullopt);
  EnvVar level("KIV_LOG_LEVEL", "ERROR");
  CII_LogInit();
  CII_LogWrite("x", "mine", halvex::kLogError, 1, 0, nullptr, 0);
  const fs::path own = data / "velk" / "halvex" / "HalvexError.log";
  EXPECT_NE(readFile(own).find("mine"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is written into the shared folder itself.
  EXPECT_TRUE(fs::is_empty(shared));
}

// Entries and rotations go only into regular files of the account's own:
// nothing is followed through a link, and another account's file is left
// alone.
TEST_F(Log, OnlyTheAccountsOwnFilesAreWritten) {
  // Giving a file to another uid with chown needs root.
  if (geteuid() != 0) GTEST_SKIP() << "another account's file needs root to make";
  const fs::path target = sim_.root() / "target";
  const fs::path theirs = sim_.root() / "theirs.log";
  // Clears `at`, then either writes "untouched" into a separate target and links `at` to it, or
  // writes "untouched" at `at` and hands that file to another account.
  const auto plant = [&](const fs::path& at, bool link) {
    fs::remove(at);
    { std::ofstream(link ? target : at) << "untouched"; }
    if (link) {
      fs::create_symlink(target, at);
    } else {
      ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
    }
  };
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "another account's file");
    // As the log itself.
    const fs::path log = link ? errorPath() : theirs;
    plant(log, link);
    error_.emplace("KIV_LOG_ERROR_FILE", log.string());
    level_.emplace("KIV_LOG_LEVEL", "ERROR");
    CII_LogInit();
    CII_LogWrite("x", "entry", halvex::kLogError, 1, 0, nullptr, 0);
    // The entry must leave the planted content as it was, and a link must still be a link rather
    // than a regular file put in its place.
    EXPECT_EQ(readFile(link ? target : theirs), "untouched");
    EXPECT_EQ(fs::is_symlink(log), link);
    // As the backup of a rotation: refused, and the log keeps its entries.
    fs::remove(errorPath());
    configure("ERROR");
    CII_LogWrite("x", "kept", halvex::kLogError, 1, 0, nullptr, 0);
    const fs::path backup = sim_.root() / "e.bak";
    plant(backup, link);
    // -1 means the backup was refused; the lock test below shows 1 for a held log and 0 for
    // success.
    EXPECT_EQ(halvex::CII_LogBackup(errorPath().c_str(), backup.c_str()), -1);
    EXPECT_EQ(readFile(link ? target : backup), "untouched");
    EXPECT_NE(readFile(errorPath()).find("kept"), std::string::npos);
    fs::remove(backup);
  }
}

// A drive letter becomes a lower-case folder under the root and backslashes become separators:
// "C:\logs\halvex.log" maps to root/c/logs/halvex.log.
TEST_F(Log, WindowsFormPathsMapUnderTheRoot) {
  EnvVar debug("KIV_LOG_DEBUG_FILE", "C:\\logs\\halvex.log");
  EnvVar error("KIV_LOG_ERROR_FILE", "d:/other/err.log");
  CII_LogInit();
  EXPECT_EQ(halvex::currentLogSettings().debugPath, (sim_.root() / "c/logs/halvex.log").string());
  EXPECT_EQ(halvex::currentLogSettings().errorPath, (sim_.root() / "d/other/err.log").string());
}

TEST_F(Log, LongPathsAreNotCut) {
  // The file path runs past 160 characters beyond the root, so a path cut to a fixed length would
  // miss the folder.
  const fs::path deep = sim_.root() / std::string(100, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  EnvVar debug("KIV_LOG_DEBUG_FILE", (deep / "debug.log").string());
  EnvVar level("KIV_LOG_LEVEL", "DEBUG");
  CII_LogInit();
  CII_LogWrite("x", "deep", halvex::kLogDebug, 1, 0, nullptr, 0);
  EXPECT_NE(readFile(deep / "debug.log").find("deep"), std::string::npos);
}

TEST_F(Log, RotationCopiesIntoTheBackupAndEmptiesTheLog) {
  struct Case {
    const char* size;
    bool copies;  // the backup receives the file's start
  };
  // "nonsense" reads as 0 by the atoi rule above, so it copies just as "0" does; "-1" still
  // empties the log but leaves an empty backup.
  for (const Case c : {Case{"0", true}, Case{"nonsense", true}, Case{"-1", false}}) {
    SCOPED_TRACE(c.size);
    // Removes the previous case's backup and log so that each case counts exactly one .bak file.
    for (const auto& e : fs::directory_iterator(sim_.root())) {
      if (e.path().extension() == ".bak" || e.path() == errorPath()) fs::remove(e.path());
    }
    configure("ERROR", c.size);
    // 600 bytes make 37 full rows of 62 characters and one row of 38 characters, about 2332 bytes
    // before the head, so the entry passes a limit of 0.
    const std::vector<uint8_t> data(600, 0x11);  // an entry of some 2 KiB
    CII_LogWrite("x", "big", halvex::kLogError, 1, 0, data.data(), 600);
    EXPECT_EQ(fs::file_size(errorPath()), 0u);
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(sim_.root())) {
      if (e.path().extension() == ".bak") backups.push_back(e.path());
    }
    ASSERT_EQ(backups.size(), 1u);
    // rfind(x, 0) == 0 is a prefix test: the backup's name begins with the log's full path.
    EXPECT_EQ(backups[0].string().rfind(errorPath().string(), 0), 0u);
    const std::string copy = readFile(backups[0]);
    if (c.copies) {
      // Limit 0: at most one block of 1024 bytes.
      EXPECT_EQ(copy.size(), 1024u);
      EXPECT_EQ(copy.rfind("[ERROR]", 0), 0u);
    } else {
      EXPECT_TRUE(copy.empty());
    }
  }
}

// Two short entries stay under a limit of 1, so no rotation happens and both remain in the file.
TEST_F(Log, BelowTheLimitTheFileGrows) {
  configure("ERROR", "1");
  CII_LogWrite("x", "one", halvex::kLogError, 1, 0, nullptr, 0);
  CII_LogWrite("x", "two", halvex::kLogError, 1, 0, nullptr, 0);
  const std::string text = readFile(errorPath());
  EXPECT_NE(text.find("one"), std::string::npos);
  EXPECT_NE(text.find("two"), std::string::npos);
}

TEST_F(Log, BackupRefusesALogHeldByAnotherWriter) {
  configure("ERROR");
  CII_LogWrite("x", "held", halvex::kLogError, 1, 0, nullptr, 0);
  const int fd = open(errorPath().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // A shared flock held through a separate descriptor makes the log look busy to another writer.
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  const fs::path backup = sim_.root() / "b.bak";
  // While the lock is held, the backup returns 1 and leaves the log untouched; after close the
  // same call returns 0, copies the entry and empties the log.
  EXPECT_EQ(halvex::CII_LogBackup(errorPath().c_str(), backup.c_str()), 1);
  close(fd);
  EXPECT_EQ(halvex::CII_LogBackup(errorPath().c_str(), backup.c_str()), 0);
  EXPECT_NE(readFile(backup).find("held"), std::string::npos);
  EXPECT_EQ(fs::file_size(errorPath()), 0u);
}

// ---- dumps -----------------------------------------------------------------

TEST_F(Log, TemplateDumpWritesSecretsByLengthOnly) {
  // CKA_VALUE has type number 17, and because the class is a secret key its value is logged only
  // with its length, with no hex row before the empty line.
  configure("DEBUG");
  CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
  uint8_t key[16];
  std::fill(std::begin(key), std::end(key), 0x5C);
  uint8_t label[] = {'L', 'B'};
  CK_ATTRIBUTE attrs[] = {
      {CKA_CLASS, &secretClass, sizeof secretClass},
      {CKA_VALUE, key, sizeof key},
      {CKA_LABEL, label, sizeof label},
  };
  halvex::CII_LogTemplate(attrs, 3);
  const std::string text = readFile(debugPath());
  EXPECT_NE(text.find("======>Attribute type: 17"), std::string::npos);
  EXPECT_NE(text.find("======>The attribute is CKA_VALUE"), std::string::npos);
  EXPECT_NE(text.find("value: [0x0]=[0] [Len: 16]\r\n\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("5C 5C"), std::string::npos);
  EXPECT_NE(text.find("4C 42 "), std::string::npos);  // the label, dumped
}

// CKA_VALUE is secret unless the class is a certificate, and a missing class counts as secret; the
// private RSA components are secret, while the modulus, the public exponent and the label are not.
TEST_F(Log, SecretAttributesTable) {
  const CK_OBJECT_CLASS cert = CKO_CERTIFICATE, priv = CKO_PRIVATE_KEY, data = CKO_DATA;
  struct Case {
    CK_ATTRIBUTE_TYPE type;
    const CK_OBJECT_CLASS* cls;
    bool secret;
  };
  const std::vector<Case> cases = {
      {CKA_VALUE, &cert, false},          {CKA_VALUE, &priv, true},
      {CKA_VALUE, &data, true},           {CKA_VALUE, nullptr, true},
      {CKA_PRIVATE_EXPONENT, &priv, true}, {CKA_PRIME_1, &priv, true},
      {CKA_PRIME_2, &priv, true},         {CKA_EXPONENT_1, &priv, true},
      {CKA_EXPONENT_2, &priv, true},      {CKA_COEFFICIENT, &priv, true},
      {CKA_MODULUS, &priv, false},        {CKA_PUBLIC_EXPONENT, &priv, false},
      {CKA_LABEL, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(halvex::isSecretAttribute(c.type, c.cls), c.secret) << c.type;
  }
}

TEST_F(Log, AttributeListDumpFollowsTheListsClass) {
  configure("DEBUG");
  // Class 1 as four little-endian bytes is CKO_CERTIFICATE, which lets the list's CKA_VALUE be
  // dumped while CKA_PRIME_1 shows only its name.
  const uint8_t certClass[4] = {1, 0, 0, 0};
  const uint8_t der[3] = {0x30, 0x82, 0x01};
  const uint8_t prime[3] = {0x77, 0x77, 0x77};
  const halvex::LoggedAttribute list[] = {
      {CKA_CLASS, certClass}, {CKA_VALUE, der}, {CKA_PRIME_1, prime}};
  halvex::CII_LogObjectList(1, 0, list);
  const std::string text = readFile(debugPath());
  // The first argument is logged as the one-byte token flag "01".
  EXPECT_NE(text.find("============>The object list Token flag: [0x0]=[0] [Len: 1]\r\n"
                      "            01 \r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("30 82 01 "), std::string::npos);  // a certificate's value is dumped
  EXPECT_EQ(text.find("77 77"), std::string::npos);
  EXPECT_NE(text.find("======>The attribute is CKA_PRIME_1"), std::string::npos);
}

TEST_F(Log, PrivateObjectsAndClaimedClassesShowNoValues) {
  configure("DEBUG");
  const uint8_t certClass[4] = {1, 0, 0, 0};
  const uint8_t der[3] = {0x30, 0x82, 0x7B};
  const uint8_t label[3] = {0x6C, 0x61, 0x62};
  const halvex::LoggedAttribute list[] = {
      {CKA_CLASS, certClass}, {CKA_VALUE, der}, {CKA_LABEL, label}};
  // The private flag hides every value except the class, including the certificate's value and the
  // label.
  halvex::CII_LogObjectList(1, 1, list);  // a private certificate
  // A template claiming a certificate for a key's value.
  CK_OBJECT_CLASS cert = CKO_CERTIFICATE;
  uint8_t key[8] = {0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8};
  CK_ATTRIBUTE claim[] = {{CKA_CLASS, &cert, sizeof cert}, {CKA_VALUE, key, sizeof key}};
  // A template's class claim does not open the value: the key bytes stay hidden even though the
  // class says certificate.
  halvex::CII_LogTemplate(claim, 2);
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE privateTemplate[] = {{CKA_PRIVATE, &yes, 1}, {CKA_LABEL, const_cast<uint8_t*>(label), 3}};
  // CKA_PRIVATE set to true in a template hides the label as well.
  halvex::CII_LogTemplate(privateTemplate, 2);
  const std::string text = readFile(debugPath());
  EXPECT_NE(text.find("======>The attribute is CKA_LABEL"), std::string::npos);
  EXPECT_NE(text.find("01 00 00 00 "), std::string::npos) << text;  // the class is shown
  EXPECT_EQ(text.find("30 82 7B"), std::string::npos);
  EXPECT_EQ(text.find("6C 61 62"), std::string::npos);
  EXPECT_EQ(text.find("E1 E2 E3"), std::string::npos);
}

TEST_F(Log, NameEntries) {
  configure("DEBUG");
  halvex::CII_LogAttributeName(VORN_SELF_NAME);
  // An unknown attribute is written as hex digits without "0x", so 0x999 appears as "999".
  halvex::CII_LogAttributeName(0x999);
  halvex::CII_LogObjectClass(CKO_PRIVATE_KEY);
  halvex::CII_LogObjectClass(42);
  halvex::CII_LogMechanismName(CKM_SHA256_RSA_PKCS);
  // A handle above 32 bits is printed whole in decimal: 0x100000003 is 4294967299.
  halvex::CII_LogSessionHandle(0x100000003ul);
  const std::string text = readFile(debugPath());
  for (const char* line :
       {"======>The attribute is VORN_SELF_NAME ", "======>The attribute is not known value = 999 ",
        "=========>CKO_PRIVATE_KEY ", "--------->Object Class is not support ",
        "======>The mechanism is CKM_SHA256_RSA_PKCS ", "======>session handle: 4294967299 "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// 8 to 13 digits plus 17 characters of dashes and groups give a length from 25 to 30; the groups
// use A-Z and 1-9, with no 0.
TEST(RandomName, FormatAndAlphabet) {
  std::array<uint8_t, 32> name{};
  uint32_t length = 0;
  ASSERT_EQ(halvex::CIII_GenRandomName(name, &length), CKR_OK);
  ASSERT_GE(length, 25u);
  ASSERT_LE(length, 30u);
  // Only the first `length` of the 32 bytes belong to the name.
  const std::string text(name.begin(), name.begin() + length);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{8,13}-[A-Z1-9]{3}-[A-Z1-9]{4}-[A-Z1-9]{2}-[A-Z1-9]{4})")))
      << text;
  uint32_t again = 0;
  std::array<uint8_t, 32> other{};
  halvex::CIII_GenRandomName(other, &again);
  // A second call must yield a different name.
  EXPECT_NE(std::string(other.begin(), other.begin() + again), text);
}

}  // namespace
