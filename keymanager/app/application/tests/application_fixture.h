// The application object on the Qt main loop over the real device manager,
// libhalvex.so and libpemberx.so on emulated tokens: the first token holds
// an SM2 signing certificate that ends in 30 days, a second one is
// factory-fresh. A recording tray, a scripted prompter and recorders for
// the web page, the companion programs and the end of the loop stand in
// for the desktop.
#pragma once

#include "app/application/velk_application.h"
#include "app/prompter/scripted_prompter.h"
#include "app/tray/recording_tray.h"
#include "app/ui/velk_show_cert_dlg.h"
#include "devices/tests/manager_fixture.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QTreeWidget>

#include <optional>
#include <thread>

namespace tessmoor::app::testing {

using tessmoor::testing::Bytes;
using tessmoor::testing::kEventBound;
using tessmoor::testing::kReader;
using tessmoor::testing::LogHolds;
using tessmoor::testing::ManagerTest;

class RecordingOpener : public UrlOpener {
 public:
  int Open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    return 0;
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

// The tray the application gets: it forwards to a recording tray that the
// test keeps, so what the tray was told stays readable after the stop.
class ForwardingTray : public Tray {
 public:
  explicit ForwardingTray(RecordingTray& tray) : tray_(tray) {}
  bool Add(std::u16string_view tip) override { return tray_.Add(tip); }
  void Balloon(std::u16string_view text, std::u16string_view title) override { tray_.Balloon(text, title); }
  void Remove() override { tray_.Remove(); }

 private:
  RecordingTray& tray_;
};

struct StartedProgram {
  std::string path;
  std::vector<std::string> args;
  bool operator==(const StartedProgram&) const = default;
};

class ApplicationTest : public ManagerTest {
 protected:
  static constexpr std::time_t kNow = 1767225600;  // the clock the web page query carries
  static constexpr const char* kProgramFolder = "/opt/velk/bin/";

  void SetUp() override {
    ManagerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Sm2Container("signer");
    CloseTokenHandles();
    InsertToken(1);
    ASSERT_TRUE(Setting("LogEnabled", "dword", "1"));
    ASSERT_TRUE(Setting("LogFolder", "sz", "C:\\kmlog"));
  }
  void TearDown() override {
    application_.reset();
    ManagerTest::TearDown();
  }

  // A value of the key manager's settings key.
  static bool Setting(const std::string& name, const std::string& type, const std::string& data) {
    const std::string command = std::string("'") + VELKREG_TOOL + "' set 'HKLM\\" + kKeyManagerRegistryPath +
                                "' '" + name + "' " + type + " '" + data + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  // Made, not started; with the token library's device description unless
  // told otherwise.
  CVELKApplication& Make(bool describeDevices = true, RandomSource random = [](uint32_t) { return 5u; }) {
    if (describeDevices) {
      EXPECT_TRUE(Describe("Corvane", "Corvane", SDK_TYPE_PKCS11));
    }
    ApplicationServices services;
    services.language = Language::English;
    services.makeTray = [this](TrayHandlers handlers) -> std::unique_ptr<Tray> {
      trays_.push_back(std::make_unique<RecordingTray>(std::move(handlers)));
      tray_ = trays_.back().get();
      return std::make_unique<ForwardingTray>(*tray_);
    };
    services.prompter = &prompter_;
    services.opener = &opener_;
    services.startProgram = [this](const std::string& path, const std::vector<std::string>& args) {
      started_.push_back({path, args});
      return 0;
    };
    services.quit = [this](int code) { quit_ = code; };
    services.programFolder = kProgramFolder;
    services.now = [] { return kNow; };
    services.expiry.pause = [this](std::chrono::seconds pause) {
      std::lock_guard lock(pausesMutex_);
      pauses_.push_back(pause);
    };
    services.random = std::move(random);
    application_ = std::make_unique<CVELKApplication>(std::move(services));
    return *application_;
  }
  // Made and started with the arguments; the devices loaded.
  CVELKApplication& Start(const std::vector<std::string>& args = {}) {
    CVELKApplication& app = Make();
    EXPECT_EQ(app.Initliaze(args), 1);
    EXPECT_TRUE(PumpUntil([&] { return app.devices().Devices().size() == 2; }));
    return app;
  }

  // Runs the main loop until the condition holds; false when it did not
  // within the event bound.
  template <class Condition>
  static bool PumpUntil(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + 4 * kEventBound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::vector<std::u16string> Balloons() const {
    std::vector<std::u16string> texts;
    if (tray_ == nullptr) return texts;
    for (const RecordingTray::Event& e : tray_->Events()) {
      if (e.kind == RecordingTray::Event::Kind::Balloon) texts.push_back(e.text);
    }
    return texts;
  }
  bool HasBalloon(const std::u16string& text) const {
    const auto all = Balloons();
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  static QComboBox* Keys(CVELKShowCertDlg& w) { return w.findChild<QComboBox*>(QStringLiteral("1002")); }
  static QTreeWidget* Certificates(CVELKShowCertDlg& w) { return w.findChild<QTreeWidget*>(QStringLiteral("1031")); }

  std::vector<std::unique_ptr<RecordingTray>> trays_;
  RecordingTray* tray_ = nullptr;  // the last one made
  std::unique_ptr<CVELKApplication> application_;
  ScriptedPrompter prompter_;
  RecordingOpener opener_;
  std::vector<StartedProgram> started_;
  std::optional<int> quit_;
  std::mutex pausesMutex_;
  std::vector<std::chrono::seconds> pauses_;  // the worker's, under pausesMutex_
};

}  // namespace tessmoor::app::testing
