// The application object over the device manager on emulated tokens: the
// start and what it shows, device events with their balloons, the expiry
// warning and the web page, the worker's messages, the tray menu, the
// update timer, and a start whose device listing fails.
#include "app/application/tests/application_fixture.h"
#include "app/update/check_time.h"
#include "foundation/support/base64.h"

#include <QApplication>

#include <regex>

namespace tessmoor::app::testing {
namespace {

using tessmoor::testing::ListedLabel;

std::string Narrow(const std::u16string& text) { return update::ToUtf8(text); }

TEST_F(ApplicationTest, StartListsBothTokensWithTheirCertificatesAndAddsTheTray) {
  CVELKApplication& app = Start();
  ASSERT_NE(tray_, nullptr);
  ASSERT_FALSE(tray_->Events().empty());
  EXPECT_EQ(tray_->Events()[0], (RecordingTray::Event{RecordingTray::Event::Kind::Add, u"VELK ZPH", u""}));
  EXPECT_TRUE(app.workerRunning());

  CVELKShowCertDlg* window = app.mainWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  QComboBox* keys = Keys(*window);
  ASSERT_TRUE(PumpUntil([&] { return keys->count() == 2; }));
  QStringList entries;
  for (int i = 0; i < keys->count(); ++i) entries << keys->itemText(i);
  entries.sort();
  // "label(serial)", each as the token's PKCS#11 field gives it, blank-padded.
  const QString tokenB = QString::fromStdString(ListedLabel("TOKEN-B") + "(");
  const QString tokenSim = QString::fromStdString(ListedLabel("TOKENSIM") + "(");
  EXPECT_TRUE(entries[0].startsWith(tokenB)) << entries[0].toStdString();
  EXPECT_TRUE(entries[1].startsWith(tokenSim)) << entries[1].toStdString();
  EXPECT_TRUE(entries[1].endsWith(QStringLiteral("  )"))) << entries[1].toStdString();

  // The first token's certificate, the second token's none.
  for (int i = 0; i < keys->count(); ++i) {
    keys->setCurrentIndex(i);
    QCoreApplication::processEvents();
    const bool first = keys->itemText(i).startsWith(tokenSim);
    QTreeWidget* list = Certificates(*window);
    ASSERT_EQ(list->topLevelItemCount(), first ? 1 : 0) << i;
    if (first) {
      EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("Signature certificate"));
      EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("signer"));
    }
  }
  // No balloon at the start: the listing is not an insertion.
  EXPECT_TRUE(Balloons().empty());
}

// Taking the first token out and putting it back: both balloons, the
// expiry warning after its pause, and with "VELKPOPUP" the page with the
// token's query.
TEST_F(ApplicationTest, RemovalAndInsertionGiveBalloonsTheExpiryWarningAndThePage) {
  ASSERT_TRUE(Setting("CheckDays", "dword", "60"));
  ASSERT_TRUE(Setting("VELKPOPUP", "dword", "1"));
  ASSERT_TRUE(Setting("VELKURL", "sz", "https://ca.example/velk"));
  CVELKApplication& app = Start();

  std::string serial;
  for (const auto& device : app.devices().Devices()) {
    if (device->Label() == ListedLabel("TOKENSIM")) serial = device->SerialNumber();
  }
  ASSERT_FALSE(serial.empty());

  const std::filesystem::path file = sim_.tokenFile(kReader);
  const std::filesystem::path saved = dir_.path() + "/saved.token";
  std::filesystem::copy_file(file, saved);
  ASSERT_TRUE(sim_.remove(kReader));
  const std::u16string label = u"TOKENSIM" + std::u16string(24, u' ');
  ASSERT_TRUE(PumpUntil([&] { return HasBalloon(u"UKey " + label + u" is removed!"); }));
  ASSERT_TRUE(PumpUntil([&] { return app.devices().Devices().size() == 1; }));
  EXPECT_EQ(Keys(*app.mainWindow())->count(), 1);
  EXPECT_TRUE(opener_.urls().empty());

  // Put back whole (renamed into place), as a token is plugged in.
  std::filesystem::copy_file(saved, file.string() + ".tmp");
  std::filesystem::rename(file.string() + ".tmp", file);
  ASSERT_TRUE(PumpUntil([&] { return HasBalloon(u"UKey " + label + u" is inserted!"); }));
  ASSERT_TRUE(PumpUntil([&] { return HasBalloon(u"Your certificate will be overdued, please renew it!"); }));
  {
    std::lock_guard lock(pausesMutex_);
    EXPECT_EQ(pauses_, std::vector<std::chrono::seconds>{std::chrono::seconds(10)});
  }
  EXPECT_EQ(Keys(*app.mainWindow())->count(), 2);

  // The page: the address, "?velk=" and the Base64 of the one entry.
  ASSERT_TRUE(PumpUntil([&] { return !opener_.urls().empty(); }));
  const std::vector<std::string> urls = opener_.urls();
  ASSERT_EQ(urls.size(), 1u);
  const std::string prefix = "https://ca.example/velk?velk=";
  ASSERT_EQ(urls[0].rfind(prefix, 0), 0u) << urls[0];
  const std::string encoded = urls[0].substr(prefix.size());
  const std::optional<std::vector<uint8_t>> decoded = Base64Decode(encoded);
  ASSERT_TRUE(decoded);
  const Bytes der = Der("signer");
  CX509Certificate cert;
  ASSERT_EQ(cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
  char16_t sn[257] = {};
  uint32_t length = 256;
  ASSERT_EQ(cert.get_SN(sn, &length), 0u);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()),
            "{certNum=" + Narrow(sn) + ",keyNum=" + serial + ",date=" + std::to_string(kNow) + "}");
}

// A device held by a window or the worker outlives a refresh of the list:
// it stays a valid object that answers the facade's error, and the new list
// serves the same token again.
TEST_F(ApplicationTest, AHeldDeviceSurvivesARescan) {
  CVELKApplication& app = Start();
  std::shared_ptr<KeyDevice> held;
  for (const auto& device : app.devices().Devices()) {
    if (device->Label() == ListedLabel("TOKENSIM")) held = device;
  }
  ASSERT_TRUE(held);
  uint32_t count = 0;
  ASSERT_EQ(held->GetCertCount(count), KMR_SUCCESS);
  EXPECT_EQ(count, 1u);
  std::shared_ptr<CX509Certificate> certificate;
  ASSERT_EQ(held->GetCertObj(0, certificate), KMR_SUCCESS);
  ASSERT_TRUE(certificate);

  app.devices().Rescan();
  ASSERT_TRUE(PumpUntil([&] { return app.devices().Devices().size() == 2; }));
  EXPECT_EQ(held->GetCertCount(count), 0x8100000Bu);
  EXPECT_EQ(held->Label(), "");
  // The certificate read before is the holder's own.
  char16_t sn[257] = {};
  uint32_t length = 256;
  EXPECT_EQ(certificate->get_SN(sn, &length), 0u);
  std::set<std::string> labels;
  for (const auto& device : app.devices().Devices()) labels.insert(device->Label());
  EXPECT_EQ(labels, (std::set<std::string>{ListedLabel("TOKENSIM"), ListedLabel("TOKEN-B")}));
}

TEST_F(ApplicationTest, DeviceEventsFromElsewhereOrWithoutARecordChangeNothing) {
  CVELKApplication& app = Start();
  const size_t before = tray_->Events().size();
  EXPECT_EQ(app.OnDeviceEvent(1, nullptr), KMR_FAILED);
  DeviceEventInfo info;
  info.eventType = 1;
  std::strcpy(info.label, "OTHER");
  EXPECT_EQ(app.OnDeviceEvent(0, &info), KMR_SUCCESS);
  info.eventType = 3;
  EXPECT_EQ(app.OnDeviceEvent(reinterpret_cast<uintptr_t>(CDeviceManager::GetInstance()), &info), KMR_SUCCESS);
  QCoreApplication::processEvents();
  EXPECT_EQ(tray_->Events().size(), before);
}

TEST_F(ApplicationTest, TheWorkerLogsAStrayMessageAndGoesOn) {
  CVELKApplication& app = Start();
  std::shared_ptr<KeyDevice> signer;
  for (const auto& device : app.devices().Devices()) {
    if (device->Label() == ListedLabel("TOKENSIM")) signer = device;
  }
  ASSERT_TRUE(signer);
  ASSERT_TRUE(Setting("CheckDays", "dword", "60"));
  // The window's own message and an unknown number, then a real task.
  EXPECT_TRUE(app.PostThreadMessage(WM_KEYMGR_POSTIE));
  EXPECT_TRUE(app.PostThreadMessage(0x7FF0));
  EXPECT_TRUE(app.PostThreadMessage(WM_KEYMGR_CHECKCERTVALID, signer));
  ASSERT_TRUE(PumpUntil([&] { return HasBalloon(u"Your certificate will be overdued, please renew it!"); }));
  EXPECT_TRUE(app.workerRunning());
  const std::string log = KmLog();
  EXPECT_TRUE(LogHolds(log, "Unknown thread message! uMsg=0x508"));
  EXPECT_TRUE(LogHolds(log, "Unknown thread message! uMsg=0x7ff0"));
}

TEST_F(ApplicationTest, ExitStopsTheApplicationAndEndsTheLoopWithZero) {
  CVELKApplication& app = Start();
  tray_->Choose(kTrayExit);
  ASSERT_TRUE(PumpUntil([&] { return quit_.has_value(); }));
  EXPECT_EQ(*quit_, 0);
  EXPECT_FALSE(app.workerRunning());
  EXPECT_FALSE(app.mainWindow()->isVisible());
  EXPECT_EQ(app.devices().Devices().size(), 0u);
  // The icon is removed; nothing was started (no process killer).
  ASSERT_FALSE(tray_->Events().empty());
  EXPECT_EQ(tray_->Events().back().kind, RecordingTray::Event::Kind::Remove);
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(LogHolds(KmLog(), "CVELKApplication::Initliaze"));
  // A stop again does nothing more.
  EXPECT_EQ(app.Uninitliaze(), 1);
}

TEST_F(ApplicationTest, ConfigAndUpdateStartTheCompanionPrograms) {
  CVELKApplication& app = Start();
  const std::string version = Narrow(app.currentVersion());
  const std::string updateParameter = "tessmoor|http://localhost:10086/productWeb/package/VELK_ZPH/UpdateConfig.xml|" +
                                      std::string(kProgramFolder) + "|" + version;
  struct Case {
    std::optional<std::string> configPath;
    std::optional<std::string> updaterPath;
    uint32_t command;
    StartedProgram expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, kTrayConfig, {"/opt/velk/bin/quillset", {}}},
      {"", std::nullopt, kTrayConfig, {"/opt/velk/bin/quillset", {}}},
      {"/usr/local/bin/quillset2", std::nullopt, kTrayConfig, {"/usr/local/bin/quillset2", {}}},
      {std::nullopt, std::nullopt, kTrayUpdate, {"/opt/velk/bin/brevlift", {updateParameter}}},
      {std::nullopt, "/srv/brevlift", kTrayUpdate, {"/srv/brevlift", {updateParameter}}},
      {std::nullopt, std::nullopt, 40000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (c.configPath) {
      ASSERT_TRUE(Setting("ConfigPath", "sz", *c.configPath));
    }
    if (c.updaterPath) {
      ASSERT_TRUE(Setting("UpdaterPath", "sz", *c.updaterPath));
    }
    app.ShowCertDialog();
    started_.clear();
    tray_->Choose(c.command);
    if (c.expected.path.empty()) {
      EXPECT_TRUE(started_.empty());
    } else {
      ASSERT_EQ(started_.size(), 1u);
      EXPECT_EQ(started_[0], c.expected);
    }
    // Update hides the main window.
    EXPECT_EQ(app.mainWindow()->isVisible(), c.command != kTrayUpdate);
    Setting("ConfigPath", "sz", "");
    Setting("UpdaterPath", "sz", "");
  }
  EXPECT_FALSE(quit_.has_value());
}

TEST_F(ApplicationTest, AfterAnUpdateOnlyTheExactSwitchShowsTheBalloon) {
  struct Case {
    std::vector<std::string> args;
    bool balloon;
  };
  const Case cases[] = {{{"/AU"}, true}, {{"/au"}, false}, {{"/AU", "x"}, false}, {{}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("none") : c.args[0] + std::to_string(c.args.size()));
    CVELKApplication& app = Make();
    ASSERT_EQ(app.Initliaze(c.args), 1);
    const auto events = tray_->Events();
    if (c.balloon) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1], (RecordingTray::Event{RecordingTray::Event::Kind::Balloon, u"VELK ZPH update success !",
                                                 u"Info"}));
      EXPECT_EQ(app.mainWindow(), nullptr);
    } else {
      EXPECT_EQ(events.size(), 1u);
      ASSERT_NE(app.mainWindow(), nullptr);
      EXPECT_TRUE(app.mainWindow()->isVisible());
    }
    application_.reset();
  }
}

TEST_F(ApplicationTest, TheUpdateTimerIsArmedOnlyWhenACheckIsDueAndFiresOnce) {
  {
    CVELKApplication& app = Make(true, [](uint32_t) { return 5u; });
    ASSERT_EQ(app.Initliaze({"/AU"}), 1);
    ASSERT_EQ(app.updateTimerPeriod(), std::optional<uint32_t>(600000u + 640u * 5));
    EXPECT_TRUE(app.updateTimerActive());
    app.OnTimer();
    EXPECT_FALSE(app.updateTimerActive());
    app.OnTimer();  // gone: nothing more is posted
    application_.reset();  // the worker runs what is queued before it ends
    const std::string log = KmLog();
    size_t checks = 0;
    const std::string tag = "CVELKApplication::OnCheckUpdate";
    for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) ++checks;
    std::string wide;
    for (char ch : tag) wide += std::string{ch, '\0'};
    for (size_t at = log.find(wide); at != std::string::npos; at = log.find(wide, at + 1)) ++checks;
    // The check's "Begin!" and its failure (no update server here).
    EXPECT_GE(checks, 1u);
    EXPECT_LE(checks, 3u);
  }
  update::RecordUpdateCheckTime(std::time(nullptr) - 86400);
  CVELKApplication& app = Make();
  ASSERT_EQ(app.Initliaze({"/AU"}), 1);
  EXPECT_EQ(app.updateTimerPeriod(), std::nullopt);
  EXPECT_FALSE(app.updateTimerActive());
}

using FailedListing = ApplicationTest;

TEST_F(FailedListing, ShowsTheBoxAndEndsWithoutTrayOrWorker) {
  // No device description at all: the listing fails.
  CVELKApplication& app = Make(false);
  EXPECT_EQ(app.Initliaze({}), 0);
  ASSERT_TRUE(quit_.has_value());
  EXPECT_EQ(*quit_, -1);
  EXPECT_EQ(tray_, nullptr);
  EXPECT_FALSE(app.workerRunning());
  EXPECT_EQ(app.mainWindow(), nullptr);
  const std::vector<PromptRecord> transcript = prompter_.Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].kind, PromptKind::Message);
  EXPECT_EQ(transcript[0].text, u"VELK证书客户端程序检测到运行配置数据被破坏，需要重新安装之后才能运行！");
  EXPECT_EQ(transcript[0].caption, u"错误");
  EXPECT_EQ(transcript[0].icon, BoxIcon::Error);
}

}  // namespace
}  // namespace tessmoor::app::testing

// Under the sanitizers the leak checker's exit scan crashes now and then in
// this program (its tracer faults on a thread's dynamic thread-local
// storage, with a Qt main loop beside token libraries loaded at run time),
// failing runs that found nothing. Leaks are not checked here; the program
// tests run tessmoor itself under the leak checker, where a leak fails its
// exit code. Memory errors are still checked here.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
