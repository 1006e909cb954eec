// The tasks that reach the update server, against a loopback server on the
// product's fixed port 10086 in this program's own network namespace:
// trusted sites, the start-up report, the update check and drive.
#include "app/tasks/servers.h"
#include "app/tasks/startup_report.h"
#include "app/tasks/trusted_sites.h"
#include "app/tasks/update_tasks.h"
#include "app/update/check_time.h"
#include "private_network.h"
#include "update_server.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>
#include <map>

namespace tessmoor::app::testing {
namespace {

using update::testing::UpdateServerTest;

// This is the port that the address builders in servers.cpp hardcode, so the loopback server must
// bind it to receive their requests.
constexpr int kFixedPort = 10086;
// This path under the served root matches the path used by UpdateConfigAddress and
// TrustedSiteListAddress.
const std::string kPackage = "productWeb/package/VELK_ZPH";

// The update server fixture, its server on the fixed port and logging the
// requests.
class ServerTasks : public UpdateServerTest {
 protected:
  ServerTasks() : UpdateServerTest(kFixedPort, true) {}
  void SetUp() override {
    // Without the private namespace the fixed port could collide with other processes, so these
    // tests skip instead of failing.
    if (!InPrivateNetwork()) GTEST_SKIP() << "no private network namespace here";
    UpdateServerTest::SetUp();
    // After a fatal failure in the base SetUp there is no server, so nothing more is configured.
    if (HasFatalFailure()) return;
    RegKey key = RegKey::Create(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey);
    ASSERT_TRUE(WriteString(key.get(), kUpdateHostValue, "127.0.0.1"));
    // The package directory must exist before Publish or WriteText put files into it.
    std::filesystem::create_directories(served() + "/" + kPackage);
  }
  std::vector<std::string> Requests() const {
    std::ifstream in(requests());
    std::vector<std::string> lines;
    // Each line of the log is one requested path, including its query, in order of arrival.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string package() const { return served() + "/" + kPackage; }
};

// Builds a list with each URL under TrustedsiteListURL and each IP under TrustedsiteListIP.
// Nothing is escaped, so tests can pass malformed names and check that they are rejected.
std::string DnXml(const std::vector<std::string>& urls, const std::vector<std::string>& ips) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TrustedsiteList><TrustedsiteListURL>";
  for (const auto& u : urls) xml += "<URL>" + u + "</URL>";
  xml += "</TrustedsiteListURL><TrustedsiteListIP>";
  for (const auto& i : ips) xml += "<IP>" + i + "</IP>";
  return xml + "</TrustedsiteListIP></TrustedsiteList>\n";
}

// The zone map as (key path, "*" value, ":Range" text) under HKCU.
std::map<std::string, std::pair<uint32_t, std::string>> ZoneMap(const char* part) {
  std::map<std::string, std::pair<uint32_t, std::string>> out;
  RegKey key = RegKey::Open(VELK_HKEY_CURRENT_USER, (std::string(kZoneMapKey) + part).c_str());
  if (!key) return out;
  // Subkeys are enumerated by index until the enumeration call fails, which ends the loop.
  for (uint32_t i = 0;; ++i) {
    char name[256];
    uint32_t size = sizeof name;
    if (velk_reg_enum_key(key.get(), i, name, &size) != 0) break;
    RegKey sub = RegKey::Open(key.get(), name);
    uint32_t zone = 0;
    // A subkey without a "*" value reads as zone 0.
    if (auto v = ReadDword(sub.get(), "*")) zone = *v;
    std::string range;
    uint32_t type = 0, length = 0;
    // The first query asks only for the length. The bytes are then kept exactly as stored, so a
    // value written with a terminating NUL keeps it, as the expected Range100 entries show.
    if (velk_reg_query_value(sub.get(), ":Range", &type, nullptr, &length) == 0) {
      range.resize(length);
      velk_reg_query_value(sub.get(), ":Range", &type, reinterpret_cast<uint8_t*>(range.data()), &length);
    }
    out[name] = {zone, range};
  }
  return out;
}

TEST(TrustedSiteEntries, DomainsAndRanges) {
  const struct {
    const char* text;
    bool domain;
    bool range;
  } cases[] = {
      {"ra.example.cn", true, false},
      {"*.example.cn", true, false},
      {"a-b.c1.example.com", true, false},
      {"localhost", false, false},        // one label
      {"*.cn", false, false},             // one label after "*."
      {"ra\\example.cn", false, false},   // a key separator
      {"ra..example.cn", false, false},
      {"-ra.example.cn", false, false},
      {"ra.*.cn", false, false},
      {"ra example.cn", false, false},
      {"", false, false},
      {"10.1.2.3", true, true},           // digits are labels too
      {"10.1.2.*", false, true},
      {"192.168.1.1-100", true, true},
      {"10.0.*.*", false, true},
      {"*.1.2.3", true, false},           // as a range it would cover every address
      {"10.1.2", true, false},
      {"10.1.2.256", true, false},
      {"10.1.2.9-3", true, false},
      {"10.1.2.3.4", true, false},
      {"10.1.2.-1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTrustedDomain(c.text), c.domain) << c.text;
    EXPECT_EQ(IsTrustedRange(c.text), c.range) << c.text;
  }
  // These check the length limits: 60+1+35+1+2 = 99 characters passes, one more fails, and a
  // single label of 64 characters fails.
  EXPECT_TRUE(IsTrustedDomain(std::string(60, 'a') + "." + std::string(35, 'b') + ".cn"));  // 99
  EXPECT_FALSE(IsTrustedDomain(std::string(60, 'a') + "." + std::string(36, 'b') + ".cn"));
  EXPECT_FALSE(IsTrustedDomain(std::string(64, 'a') + ".cn"));  // a label over 63
}

TEST_F(ServerTasks, SignedListWritesAndLaterListsReplaceTheZoneMap) {
  const std::string address = TrustedSiteListAddress(UpdateHost());
  EXPECT_EQ(address, "http://127.0.0.1:10086/productWeb/package/VELK_ZPH/DN.xml");
  // The user's own range, which must stay.
  {
    // This range was not written by the program, and both updates must leave it in place.
    RegKey own = RegKey::Create(VELK_HKEY_CURRENT_USER, (std::string(kZoneMapKey) + "Ranges\\Range100").c_str());
    ASSERT_TRUE(own);
    ASSERT_TRUE(WriteString(own.get(), ":Range", "172.16.0.1"));
  }
  Publish(package(), "DN.xml",
          DnXml({"ra.example.cn", "*.velk.example.com", "intranet", "bad\\name.cn"},
                {"10.1.2.3", "192.168.1.1-100", "10.1.2.300"}));
  EXPECT_EQ(OnSetTrustedsite(address), KMR_SUCCESS);
  using Entry = std::pair<uint32_t, std::string>;
  // Accepted domains get zone value 2 and no ":Range" value.
  std::map<std::string, Entry> domains{{"ra.example.cn", {2, ""}}, {"*.velk.example.com", {2, ""}}};
  EXPECT_EQ(ZoneMap("Domains"), domains);
  // The program numbers its ranges after the user's Range100, so the two accepted addresses go
  // into Range101 and Range102. The user's value keeps its NUL, and its missing "*" reads as zone
  // 0.
  std::map<std::string, Entry> ranges{
      {"Range100", {0, std::string("172.16.0.1") + '\0'}}, {"Range101", {2, "10.1.2.3"}}, {"Range102", {2, "192.168.1.1-100"}}};
  EXPECT_EQ(ZoneMap("Ranges"), ranges);

  // The next list drops a domain and a range: they go, the user's stays.
  Publish(package(), "DN.xml", DnXml({"*.velk.example.com"}, {"192.168.1.1-100"}));
  EXPECT_EQ(OnSetTrustedsite(address), KMR_SUCCESS);
  domains.erase("ra.example.cn");
  EXPECT_EQ(ZoneMap("Domains"), domains);
  // The surviving address is renumbered into Range101, and Range102 is removed.
  ranges = {{"Range100", {0, std::string("172.16.0.1") + '\0'}}, {"Range101", {2, "192.168.1.1-100"}}};
  EXPECT_EQ(ZoneMap("Ranges"), ranges);
}

TEST(TrustedSiteZoneMap, TheUsersOwnDomainEntriesAreNeverTakenOver) {
  testkit::ScratchDir root;
  setenv("VELK_ROOT", root.path().c_str(), 1);
  // The user keeps one domain in the restricted zone and trusts another.
  using Entry = std::pair<uint32_t, std::string>;
  const std::map<std::string, Entry> users{{"ra.example.cn", {4, ""}}, {"web.example.cn", {2, ""}}};
  for (const auto& [name, entry] : users) {
    // Only the "*" zone dword is written, which is how a user's own entry looks.
    RegKey key = RegKey::Create(VELK_HKEY_CURRENT_USER, (std::string(kZoneMapKey) + "Domains\\" + name).c_str());
    const uint8_t zone[4] = {static_cast<uint8_t>(entry.first), 0, 0, 0};
    ASSERT_EQ(velk_reg_set_value(key.get(), "*", VELK_REG_DWORD, zone, 4), 0);
  }
  // Case is ignored: "RA.example.cn" still meets the user's restricted entry, which keeps zone 4.
  // web.example.cn is also left as it is, and only new.example.cn is added.
  EXPECT_EQ(ApplyTrustedSites({{"RA.example.cn", "web.example.cn", "new.example.cn"}, {}}), KMR_SUCCESS);
  std::map<std::string, Entry> expected = users;
  expected["new.example.cn"] = {2, ""};
  EXPECT_EQ(ZoneMap("Domains"), expected);
  // A later list that names none of them removes only what the program wrote.
  EXPECT_EQ(ApplyTrustedSites({{"other.example.cn"}, {}}), KMR_SUCCESS);
  expected.erase("new.example.cn");
  expected["other.example.cn"] = {2, ""};
  EXPECT_EQ(ZoneMap("Domains"), expected);
  // An empty list removes everything the program wrote and leaves exactly the user's two entries.
  EXPECT_EQ(ApplyTrustedSites({}), KMR_SUCCESS);
  EXPECT_EQ(ZoneMap("Domains"), users);
}

TEST_F(ServerTasks, UnsignedOrMissingListsChangeNothing) {
  const std::string address = TrustedSiteListAddress(UpdateHost());
  // Missing list: a failed download.
  EXPECT_EQ(OnSetTrustedsite(address), KMR_DOWNLOAD_FAILED);
  // A list without its signature.
  ASSERT_TRUE(testkit::WriteText(package() + "/DN.xml", DnXml({"ra.example.cn"}, {})));
  // An unsigned list is reported as a failed download, not as a bad signature.
  EXPECT_EQ(OnSetTrustedsite(address), KMR_DOWNLOAD_FAILED);
  // Signed by a signer outside the anchors, or altered after signing.
  Publish(package(), "DN.xml", DnXml({"ra.example.cn"}, {}), "stranger");
  EXPECT_EQ(OnSetTrustedsite(address), KMR_CERTIFICATE_SIGNATURE_INVALID);
  Publish(package(), "DN.xml", DnXml({"ra.example.cn"}, {}));
  // Overwriting the file after Publish has signed it means the content no longer matches its
  // signature.
  ASSERT_TRUE(testkit::WriteText(package() + "/DN.xml", DnXml({"evil.example.cn"}, {})));
  EXPECT_EQ(OnSetTrustedsite(address), KMR_CERTIFICATE_SIGNATURE_INVALID);
  // None of the rejected lists reached the zone map.
  EXPECT_TRUE(ZoneMap("Domains").empty());
  // An empty address is refused before any download is tried.
  EXPECT_EQ(OnSetTrustedsite(""), KMR_BAD_ARGUMENT);
}

TEST_F(ServerTasks, StartupReportSendsTheExactQuery) {
  const std::string address = StartupReportAddress(UpdateHost(), "2.1.0.15");
  EXPECT_EQ(OnSendStartupMessage(address), KMR_SUCCESS);  // a 404 answer is still an answer
  const std::vector<std::string> expected{"/productWeb/versionLog?productCode=VELK_ZPH&logType=4&verNum=2.1.0.15"};
  EXPECT_EQ(Requests(), expected);
  server_.reset();
  // With the server gone no answer comes back, so the report fails.
  EXPECT_EQ(OnSendStartupMessage(address), KMR_FAILED);
}

// The check time is read from the registry alone: a fresh system root is
// all its test needs (no server, no signing keys).
class UpdateCheckTime : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELK_ROOT", root_.path().c_str(), 1); }
  testkit::ScratchDir root_;
};

TEST_F(UpdateCheckTime, SevenDaysAfterTheLaterRecord) {
  const std::time_t now = std::time(nullptr);
  const std::time_t day = 86400;
  struct Case {
    const char* name;
    std::optional<std::time_t> machine, user;  // seconds before now
    bool expected;
  };
  // The later of the machine and user records decides, and a check is due once seven days have
  // passed since it. For example, machine 10 days ago and user 2 days ago gives 2 days, so no
  // check. A record 3 days in the future is ignored, but one half a day ahead still counts.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, true},
      {"machine 10 days, user 2 days", 10 * day, 2 * day, false},
      {"machine 8 days", 8 * day, std::nullopt, true},
      {"user 7 days exactly", std::nullopt, 7 * day, true},
      {"user 6 days", std::nullopt, 6 * day, false},
      {"user 3 days ahead counts as none", std::nullopt, -3 * day, true},
      {"user 3 days ahead, machine 1 day", 1 * day, -3 * day, false},
      {"half a day ahead", std::nullopt, -day / 2, false},
  };
  for (const Case& c : cases) {
    for (VELK_HKEY root : {VELK_HKEY_LOCAL_MACHINE, VELK_HKEY_CURRENT_USER}) {
      RegKey key = RegKey::Create(root, kKeyManagerConfigKey);
      ASSERT_TRUE(key);
      // Each case starts with both values deleted, so a record from the previous case cannot leak
      // in.
      velk_reg_delete_value(key.get(), update::kUpdateCheckTimeValue);
      const auto& ago = root == VELK_HKEY_LOCAL_MACHINE ? c.machine : c.user;
      if (ago) {
        ASSERT_TRUE(WriteString(key.get(), update::kUpdateCheckTimeValue, update::FormatCheckTime(now - *ago)));
      }
    }
    EXPECT_EQ(NeedToCheckUpdate(now), c.expected) << c.name;
  }
  // Rejected: an impossible month, text that is not a date, an impossible day, and trailing words.
  // A leap day in a leap year parses.
  for (const char* bad : {"2024/13/1 1:1:1", "yesterday", "2024/2/30 1:1:1", "2024/1/1 1:1:1 extra"}) {
    EXPECT_FALSE(ParseCheckTime(bad)) << bad;
  }
  EXPECT_TRUE(ParseCheckTime("2024/2/29 23:59:59"));
}

// The update path through the engine: the worker's check, the update
// thread's steps, the installer start.
class UpdateDrive : public ServerTasks {
 protected:
  UpdateSetup DriveSetup() {
    UpdateSetup s;
    s.configAddress = update::FromUtf8(UpdateConfigAddress(UpdateHost()));
    s.currentVersion = u"1.0.0.1";
    program_ = std::make_unique<testkit::ScratchDir>();
    download_ = std::make_unique<testkit::ScratchDir>();
    s.programFolder = update::FromUtf8(program_->path() + "/");
    // The program and Windows folders share one scratch directory. Downloads go to another
    // directory, which the installer path is checked against.
    s.windowsFolder = update::FromUtf8(program_->path() + "/");
    s.downloadFolder = update::FromUtf8(download_->path() + "/");
    s.language = Language::Chinese;
    s.postCompleted = [this] {
      // This runs on the update thread, so it sets the flag under the mutex and wakes
      // WaitCompleted.
      std::lock_guard lock(mutex_);
      completed_ = true;
      changed_.notify_all();
    };
    s.startInstaller = [this](const std::string& path, const std::vector<std::string>& args) {
      // Records the call instead of starting a process, and returns 0.
      std::lock_guard lock(mutex_);
      installs_.emplace_back(path, args);
      return 0;
    };
    // A fixed clock makes the recorded check time predictable.
    s.now = [] { return std::time_t{1700000000}; };
    return s;
  }
  bool WaitCompleted() {
    std::unique_lock lock(mutex_);
    // The wait is bounded, so a hung update thread fails the test after 60 seconds instead of
    // blocking it.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return completed_; });
  }
  std::optional<std::string> RecordedTime() {
    // The check time is read back from HKCU, where the driver records it.
    RegKey key = RegKey::Open(VELK_HKEY_CURRENT_USER, kKeyManagerConfigKey);
    return key ? ReadString(key.get(), update::kUpdateCheckTimeValue) : std::nullopt;
  }

  std::unique_ptr<testkit::ScratchDir> program_, download_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool completed_ = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> installs_;
};

TEST_F(UpdateDrive, NoUpdateRecordsTheCheck) {
  // The published version equals currentVersion, so no update is found and the check time is
  // written.
  Publish(package(), "UpdateConfig.xml", Config("1.0.0.1", 0, {{"Tessmoor.exe", 1}}));
  UpdateDriver driver(DriveSetup());
  EXPECT_EQ(driver.OnCheckUpdate(), KMR_SUCCESS);
  EXPECT_EQ(RecordedTime(), update::FormatCheckTime(1700000000));
}

TEST_F(UpdateDrive, AnUpdateRunsThroughTheEngineToTheInstaller) {
  // The installer sits at the served root, while the configuration sits in the package directory.
  Publish(served(), "setup.bin", "installer bytes");
  Publish(package(), "UpdateConfig.xml", Config("1.0.0.2", 1, {{"setup.bin", 255}}));
  UpdateDriver driver(DriveSetup());
  EXPECT_EQ(driver.OnCheckUpdate(), KMR_SUCCESS);
  ASSERT_TRUE(WaitCompleted());
  // The installer starts only at completion, from the download folder, with the Chinese language
  // argument.
  EXPECT_EQ(driver.OnUpdateCompleted(), KMR_SUCCESS);
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].first, download_->path() + "/setup.bin");
  const std::vector<std::string> args{"/verysilent", "/norestart", "/LANG=Chinese", "/NOCLOSEAPPLICATIONS"};
  EXPECT_EQ(installs_[0].second, args);
  EXPECT_FALSE(RecordedTime());  // recorded only when no update was found
}

TEST_F(UpdateDrive, AFailedDownloadStartsNoInstaller) {
  // Listed but not published: the download fails.
  Publish(package(), "UpdateConfig.xml", Config("1.0.0.2", 0, {{"setup.bin", 255}}));
  UpdateDriver driver(DriveSetup());
  EXPECT_EQ(driver.OnCheckUpdate(), KMR_SUCCESS);
  // The update thread reports completion even after a failed download.
  ASSERT_TRUE(WaitCompleted());
  EXPECT_EQ(driver.OnUpdateCompleted(), KMR_SUCCESS);
  EXPECT_TRUE(installs_.empty());
  EXPECT_FALSE(RecordedTime());
}

TEST_F(UpdateDrive, AMissingConfigurationFailsTheCheck) {
  // No UpdateConfig.xml is published, so fetching the configuration fails.
  UpdateDriver driver(DriveSetup());
  EXPECT_NE(driver.OnCheckUpdate(), KMR_SUCCESS);
  EXPECT_FALSE(RecordedTime());
}

TEST(Installer, ArgumentsAndConditions) {
  std::vector<std::vector<std::string>> started;
  const InstallerStarter start = [&](const std::string&, const std::vector<std::string>& args) {
    started.push_back(args);
    return 0;
  };
  // A nonzero first argument, or an empty path, starts nothing; only zero together with a path
  // reaches the starter.
  RunInstaller(1, u"/tmp/setup", Language::English, start);
  RunInstaller(0, u"", Language::English, start);
  EXPECT_TRUE(started.empty());
  RunInstaller(0, u"/tmp/setup", Language::English, start);
  const std::vector<std::vector<std::string>> expected{
      {"/verysilent", "/norestart", "/LANG=English", "/NOCLOSEAPPLICATIONS"}};
  EXPECT_EQ(started, expected);
}

}  // namespace
}  // namespace tessmoor::app::testing

namespace tessmoor::app::testing {
namespace {

TEST(Installer, SpawnedWithItsArgumentVector) {
  testkit::ScratchDir dir;
  const std::string script = dir / "setup.sh";
  const std::string out = dir / "args.txt";
  // The script writes to a temporary file and renames it, so the test never reads a half-written
  // argument list.
  ASSERT_TRUE(testkit::WriteText(script, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out + ".tmp' && mv '" + out +
                                             ".tmp' '" + out + "'\n"));
  ASSERT_EQ(chmod(script.c_str(), 0700), 0);
  RunInstaller(0, update::FromUtf8(script), Language::English, SpawnInstaller);
  // The installer runs on its own; wait for its file.
  for (int i = 0; i < 600 && !std::filesystem::exists(out); ++i) usleep(50000);
  EXPECT_EQ(testkit::ShOut(dir.path(), "cat '" + out + "'"), "/verysilent|/norestart|/LANG=English|/NOCLOSEAPPLICATIONS|");
  // A path that does not exist gives a nonzero result.
  EXPECT_NE(SpawnInstaller(dir / "missing", {}), 0);
}

}  // namespace
}  // namespace tessmoor::app::testing
