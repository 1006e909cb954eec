// velk-setup against a fresh system root: what it writes (read back through
// the registry as the suite reads it), the shared folders' rights, what a
// second run keeps, what --remove takes away, and the refusals it names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "program_run.h"
#include "velk/registry.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDescription = "SOFTWARE\\VELK\\VELKUKeyManager\\Corvane";
constexpr const char* kSettings = "SOFTWARE\\VELK\\VELKUKeyManager";
constexpr const char* kStack = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\VELK CSP v1.0 for TavikTV730";
constexpr const char* kTokenProvider = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\LQT Corvane CSP";
constexpr const char* kSoftProvider =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Microsoft Enhanced Cryptographic Provider v1.0";
constexpr const char* kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kAppId = "SOFTWARE\\Classes\\AppID\\{E57089E1-FA43-4EAA-92CF-4FDE0A4CFDAD}";

// A value's bytes as stored; nullopt when the key or value is missing.
std::optional<std::string> Value(const char* key, const char* name) {
  VELK_HKEY handle = nullptr;
  if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, key, VELK_KEY_READ, &handle) != VELK_ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::string data(4096, '\0');
  uint32_t size = static_cast<uint32_t>(data.size());
  const int32_t status =
      velk_reg_query_value(handle, name, nullptr, reinterpret_cast<uint8_t*>(data.data()), &size);
  velk_reg_close_key(handle);
  if (status != VELK_ERROR_SUCCESS) return std::nullopt;
  data.resize(size);
  return data;
}
// A string value as written with its terminator.
std::string Text(const std::string& text) { return text + std::string(1, '\0'); }
bool KeyExists(const char* key) {
  VELK_HKEY handle = nullptr;
  if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, key, VELK_KEY_READ, &handle) != VELK_ERROR_SUCCESS) return false;
  velk_reg_close_key(handle);
  return true;
}

std::string Canonical(const char* path) { return fs::canonical(path).string(); }

mode_t Mode(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using Outcome = velktest::ProgramRun;

class VelkSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "velk-setup writes HKLM, which root only may write";
    char pattern[] = "/tmp/velk-setup-root.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    root_ = scratch_ + "/root";
    setenv("VELK_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  // velk-setup (first, optionally, through setpriv) with its output.
  Outcome RunSetup(std::vector<std::string> args, std::vector<std::string> before = {}) const {
    std::vector<std::string> words = std::move(before);
    words.push_back(VELK_SETUP_PROGRAM);
    words.insert(words.end(), args.begin(), args.end());
    return velktest::runProgram(std::move(words), scratch_ + "/output");
  }

  std::string scratch_, root_;
};

TEST_F(VelkSetupTest, WritesTheInstallersSetUpKeepsTheSitesValuesAndRemovesItAgain) {
  const Outcome first = RunSetup({"--library-folder", LIBRARY_FOLDER, "--page", "https://ca.example/enroll",
                           "--update-host", "updates.example"});
  ASSERT_EQ(first.status, 0) << first.output;

  EXPECT_EQ(Value(kDescription, "P11Image"), Text(Canonical(HALVEX_LIBRARY)));
  EXPECT_EQ(Value(kDescription, "SKFImage"), Text(Canonical(PEMBERX_LIBRARY)));
  EXPECT_EQ(Value(kDescription, "DefaultSdkType"), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(Value(kDescription, "CSPName"), Text("LQT Corvane CSP"));
  EXPECT_EQ(Value(kStack, "SKFPath"), Text(Canonical(PEMBERX_LIBRARY)));
  EXPECT_EQ(Value(kStack, "CSPPath"), Text(Canonical(DORNFEL_LIBRARY)));
  EXPECT_EQ(Value(kStack, "YlvanePath"), Text(Canonical(YLVANE_LIBRARY)));
  // Grisholt registered itself, by its own path.
  EXPECT_EQ(Value(kTokenProvider, "Image Path"), Text(Canonical(GRISHOLT_LIBRARY)));
  EXPECT_EQ(Value(kSoftProvider, "Image Path"), Text(Canonical(SOFTCSP_LIBRARY)));
  // Without a terminator, as the configuration program writes it.
  EXPECT_EQ(Value(kRun, "Tessmoor"), Canonical(TESSMOOR_PROGRAM));
  EXPECT_TRUE(KeyExists(kAppId));  // tessmoor /RegServer
  EXPECT_EQ(Value(kSettings, "VELKURL"), Text("https://ca.example/enroll"));
  EXPECT_EQ(Value(kSettings, "UpdateHost"), Text("updates.example"));
  // The folders every process shares: sticky and open to all, as /tmp;
  // "c/Users", where no account writes any more, closed.
  EXPECT_EQ(Mode(root_), 0755u);
  EXPECT_EQ(Mode(root_ + "/c"), 0755u);
  EXPECT_EQ(Mode(root_ + "/c/halvex"), 01777u);
  EXPECT_EQ(Mode(root_ + "/c/halvex/lock"), 01777u);
  EXPECT_EQ(Mode(root_ + "/c/Users"), 01755u);
  // The lock files, root's, so that the accounts that use them first find
  // them; only root writes in their folder.
  EXPECT_EQ(Mode(root_ + "/locks"), 0755u);
  for (const auto& [file, mode] : {std::pair{"mutexes", 0666u}, {"logins", 0644u}, {"held", 0666u},
                                   {"changes", 0666u}}) {
    EXPECT_EQ(Mode(root_ + "/locks/" + file), mode) << file;
  }

  // A second run (an upgrade's) keeps the site's values and the program's
  // registration as a service, and mends the folders: "c/Users" as earlier
  // versions made it, open to all, is closed, with the profiles they left
  // there kept for their accounts to move.
  ASSERT_EQ(chmod((root_ + "/c/halvex").c_str(), 0700), 0);
  ASSERT_EQ(chmod((root_ + "/c/Users").c_str(), 01777), 0);
  const std::string earlierProfile = root_ + "/c/Users/earlier/AppData";
  fs::create_directories(earlierProfile);
  ASSERT_EQ(system(("\"" + std::string(TESSMOOR_PROGRAM) + "\" /Service").c_str()), 0);
  const Outcome again = RunSetup({"--library-folder", LIBRARY_FOLDER});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(Value(kSettings, "VELKURL"), Text("https://ca.example/enroll"));
  EXPECT_EQ(Value(kAppId, "LocalService"), Text("Tessmoor"));
  EXPECT_EQ(Mode(root_ + "/c/halvex"), 01777u);
  EXPECT_EQ(Mode(root_ + "/c/Users"), 01755u);
  EXPECT_TRUE(fs::is_directory(earlierProfile));
  fs::remove_all(root_ + "/c/Users/earlier");

  // Removed with the site's values kept: the hive stays for them.
  const Outcome removed = RunSetup({"--remove", "--library-folder", LIBRARY_FOLDER});
  ASSERT_EQ(removed.status, 0) << removed.output;
  for (const auto& [key, name] : std::vector<std::pair<const char*, const char*>>{
           {kDescription, "P11Image"}, {kStack, "SKFPath"}, {kTokenProvider, "Image Path"},
           {kSoftProvider, "Image Path"}, {kRun, "Tessmoor"}}) {
    EXPECT_EQ(Value(key, name), std::nullopt) << key << " " << name;
  }
  EXPECT_FALSE(KeyExists(kAppId));
  EXPECT_FALSE(KeyExists(kRun));
  EXPECT_EQ(Value(kSettings, "VELKURL"), Text("https://ca.example/enroll"));

  // Without them nothing of the suite's is left: no hive, no empty folder.
  velk_reg_delete_tree(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE");
  const Outcome cleaned = RunSetup({"--remove", "--library-folder", LIBRARY_FOLDER});
  ASSERT_EQ(cleaned.status, 0) << cleaned.output;
  EXPECT_FALSE(fs::exists(root_)) << "left: " << root_;
}

TEST_F(VelkSetupTest, AMissingLibraryAndAUserWithoutRootAreNamedAndNothingIsWritten) {
  // The suite's libraries without Grisholt.
  const std::string partial = scratch_ + "/partial";
  fs::create_directories(partial);
  for (const char* library : {HALVEX_LIBRARY, PEMBERX_LIBRARY, YLVANE_LIBRARY, DORNFEL_LIBRARY, SOFTCSP_LIBRARY}) {
    fs::create_symlink(Canonical(library), partial + "/" + fs::path(library).filename().string());
  }
  const Outcome missing = RunSetup({"--library-folder", partial});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("velk-setup: the token's CryptoAPI provider " + partial + "/libgrisholt.so: "),
            std::string::npos)
      << missing.output;
  EXPECT_FALSE(fs::exists(root_ + "/registry"));

  const Outcome user = RunSetup({"--library-folder", LIBRARY_FOLDER},
                         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(user.status, 1);
  EXPECT_NE(user.output.find("run velk-setup as root"), std::string::npos) << user.output;
  EXPECT_FALSE(fs::exists(root_ + "/registry"));

  const Outcome wrong = RunSetup({"--update-host"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.output.find("velk-setup: --update-host: no value given"), std::string::npos) << wrong.output;
}

}  // namespace
