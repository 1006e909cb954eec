// The main certificate window over plain device records, with a scripted
// prompter in place of the message boxes and dialogs it opens.
#include "app/prompter/scripted_prompter.h"
#include "app/ui/cert_export.h"
#include "app/ui/cert_fields.h"
#include "app/ui/velk_show_cert_dlg.h"
#include "app_fixture.h"
#include "window_driver.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QRegularExpression>
#include <QTreeWidget>

#include <filesystem>
#include <sys/stat.h>

namespace tessmoor::app::testing {
namespace {

// Fixture that gives each test a fresh device list, a scripted prompter and records of what the
// window asked and did; only the two certificates outlive a test.
class CertWindowTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The certificates are static and built only while sign_ is still null, then shared by later
    // tests. The first is the signature certificate, the second the encryption one, with the
    // serials the tests expect.
    if (!sign_) {
      sign_ = Cert("0A1B", true, 400LL * 86400, "Zhang San");
      exch_ = Cert("0A1C", false, 400LL * 86400, "Zhang San");
    }
    ASSERT_TRUE(sign_ && exch_);
  }
  std::unique_ptr<CVELKShowCertDlg> Window(Language language = Language::English) {
    ShowCertDlgSetup setup;
    setup.devices = &devices_;
    setup.prompter = &prompter_;
    setup.language = language;
    setup.version = u"2.1.0.15";
    // The window's online-service action lands here instead of opening a page, so tests see which
    // device it chose.
    setup.postWebPage = [this](std::shared_ptr<KeyDevice> d) { posted_.push_back(std::move(d)); };
    return std::make_unique<CVELKShowCertDlg>(std::move(setup));
  }
  std::shared_ptr<DeviceRecord> Device(std::string label, std::string serial,
                                       std::vector<std::shared_ptr<CX509Certificate>> certs) {
    // The device's PIN change calls back here: it records both PINs, reports retries_ as the
    // remaining tries and returns change_, so each case scripts the key's answer.
    return std::make_shared<DeviceRecord>(std::move(label), std::move(serial), std::move(certs),
                                          [this](std::string_view o, std::string_view n, uint32_t& retries) {
                                            changes_.emplace_back(o, n);
                                            retries = retries_;
                                            return change_;
                                          });
  }
  // Both controls are found by the object names the window gives them.
  static QTreeWidget* List(CVELKShowCertDlg& w) { return w.findChild<QTreeWidget*>(QStringLiteral("1031")); }
  static QComboBox* Keys(CVELKShowCertDlg& w) { return w.findChild<QComboBox*>(QStringLiteral("1002")); }
  static void SelectRow(CVELKShowCertDlg& w, int row) {
    List(w)->setCurrentItem(List(w)->topLevelItem(row));
    List(w)->topLevelItem(row)->setSelected(true);
  }
  // The message boxes asked so far as (text, caption, icon).
  std::vector<std::tuple<std::u16string, std::u16string, BoxIcon>> Boxes() const {
    std::vector<std::tuple<std::u16string, std::u16string, BoxIcon>> out;
    // Only message prompts are kept; file, PIN and certificate prompts are dropped.
    for (const PromptRecord& r : prompter_.Transcript()) {
      if (r.kind == PromptKind::Message) out.emplace_back(r.text, r.caption, r.icon);
    }
    return out;
  }

  static inline std::shared_ptr<CX509Certificate> sign_, exch_;
  DeviceRecords devices_;
  ScriptedPrompter prompter_;
  std::vector<std::shared_ptr<KeyDevice>> posted_;
  std::vector<std::pair<std::string, std::string>> changes_;
  KeyManagerResult change_ = KMR_SUCCESS;
  uint32_t retries_ = 0;
};

TEST_F(CertWindowTest, ListsKeysAndTheSelectedKeysCertificates) {
  // The second label holds a code-page byte that shows as É in English, so labels are decoded by
  // the window's language.
  devices_.devices = {Device("KEY A", "SN0001", {sign_, exch_}), Device("\xC9tude", "SN0002", {})};
  auto w = Window();
  EXPECT_EQ(w->windowTitle(), QStringLiteral("VELK ZPH"));
  ASSERT_EQ(Keys(*w)->count(), 2);
  EXPECT_EQ(Keys(*w)->itemText(0), QStringLiteral("KEY A(SN0001)"));
  EXPECT_EQ(Keys(*w)->itemText(1), QString::fromUtf16(u"Étude(SN0002)"));
  EXPECT_EQ(w->selectedDevice(), devices_.devices[0]);

  QTreeWidget* list = List(*w);
  ASSERT_EQ(list->columnCount(), 6);
  const QStringList headers{"Certificate Type", "Issued to", "Issued by", "Valid From", "Valid to", "Cert attribute"};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(list->headerItem()->text(c), headers[c]);
  ASSERT_EQ(list->topLevelItemCount(), 2);
  // The valid-to column is compared with CertificateRow's output for the same certificate, so the
  // test holds no fixed date.
  const auto row = CertificateRow(*sign_, Language::English);
  EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("Signature certificate"));
  EXPECT_EQ(list->topLevelItem(1)->text(0), QStringLiteral("Encryption certificate"));
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("Zhang San"));
  EXPECT_EQ(list->topLevelItem(0)->text(2), QStringLiteral("Test Issuing CA"));
  EXPECT_EQ(list->topLevelItem(0)->text(5), QStringLiteral("attr-0A1B"));
  EXPECT_EQ(list->topLevelItem(0)->text(4), QString::fromStdU16String(row[4]));
  // Valid-from is checked only for its four-two-two digit shape.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$")).match(list->topLevelItem(0)->text(3)).hasMatch());

  // The second key has no certificates, so selecting it empties the list.
  Keys(*w)->setCurrentIndex(1);
  EXPECT_EQ(w->selectedDevice(), devices_.devices[1]);
  EXPECT_EQ(list->topLevelItemCount(), 0);

  // A device event refills the list; the window keeps no stale device.
  devices_.devices = {Device("KEY C", "SN0003", {exch_})};
  // RefreshKeyList rereads devices_, and the selection moves to the new first key.
  w->RefreshKeyList();
  EXPECT_EQ(Keys(*w)->count(), 1);
  EXPECT_EQ(w->selectedDevice(), devices_.devices[0]);
  EXPECT_EQ(list->topLevelItemCount(), 1);

  // Scanning goes to the device list itself and is counted in rescans.
  w->OnScan();
  EXPECT_EQ(devices_.rescans, 1);
}

TEST_F(CertWindowTest, WithoutAKeyEveryActionAsksForOne) {
  auto w = Window(Language::Chinese);
  // With no device the combo holds one placeholder entry, and no device is selected.
  ASSERT_EQ(Keys(*w)->count(), 1);
  EXPECT_EQ(Keys(*w)->itemText(0), QString::fromUtf16(u"请插入UKey !"));
  EXPECT_EQ(List(*w)->topLevelItemCount(), 0);
  EXPECT_EQ(w->selectedDevice(), nullptr);
  // One box answer is queued for each of the four actions; Unanswered() at the end shows that each
  // action used exactly one.
  for (int i = 0; i < 4; ++i) prompter_.Add(ScriptedAnswer::Box());
  w->OnView();
  w->OnExport();
  w->OnChangePin();
  w->OnOnlineService();
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 4u);
  for (const auto& b : boxes) {
    EXPECT_EQ(b, std::make_tuple(Text(IDS_SELECT_KEY, Language::Chinese), std::u16string(u"提示"), BoxIcon::Warning));
  }
  EXPECT_TRUE(posted_.empty());
  EXPECT_EQ(prompter_.Unanswered(), 0u);
}

TEST_F(CertWindowTest, ViewAndOnlineService) {
  devices_.devices = {Device("KEY A", "SN0001", {sign_, exch_})};
  auto w = Window();
  prompter_.Add(ScriptedAnswer::Box());
  w->OnView();  // no row selected
  SelectRow(*w, 1);
  prompter_.Add(ScriptedAnswer::Certificate());
  w->OnView();
  // The online service posts the device without any prompt, so the transcript holds only the two
  // entries checked below.
  w->OnOnlineService();
  const auto transcript = prompter_.Transcript();
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[0].text, u"Please select a certificate!");
  EXPECT_EQ(transcript[0].caption, u"Info");
  EXPECT_EQ(transcript[1].kind, PromptKind::Certificate);
  EXPECT_EQ(transcript[1].certificate, exch_);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0], devices_.devices[0]);

  // The view's fields are the certificate's.
  const auto fields = CertificateFields(*sign_, Language::English);
  auto value = [&](const std::u16string& name) {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    // A name that is not found yields a marker text, so a failure prints a readable value.
    return std::u16string(u"<missing>");
  };
  EXPECT_EQ(value(u"Serial number"), u"0A1B");
  EXPECT_EQ(value(u"Subject"), u"CN=Zhang San");
  EXPECT_EQ(value(u"Issuer"), u"CN=Test Issuing CA");
  EXPECT_EQ(value(u"Key usage"), u"Signature certificate");
  EXPECT_EQ(value(u"Public key"), u"SM2/ECC");
  EXPECT_EQ(value(u"Cert attribute"), u"attr-0A1B");
}

TEST_F(CertWindowTest, ExportWritesTheDerAndNamesTheFileByTheFilter) {
  devices_.devices = {Device("KEY A", "SN0001", {sign_})};
  auto w = Window();
  SelectRow(*w, 0);
  uint32_t length = 0;
  // Two calls: the first, with a null buffer, only reports the DER length; the second fills a
  // buffer of that size.
  ASSERT_EQ(sign_->ToBuffer(nullptr, &length), KMR_SUCCESS);
  std::vector<uint8_t> der(length);
  ASSERT_EQ(sign_->ToBuffer(der.data(), &length), KMR_SUCCESS);
  std::filesystem::create_directories(path("out"));
  // A file already exists at the name the second case writes, which shows that export replaces it
  // rather than appending.
  testkit::WriteText(path("out/old.cer.cer"), "old contents");

  struct Case {
    std::string typed;
    size_t filter;
    std::string written;  // empty: nothing
    std::u16string message;
  };
  // Filter 0 always appends .cer, even to a name that already ends in .cer, so "old.cer" writes
  // old.cer.cer. Filter 1 keeps the typed name, and a missing folder writes nothing and reports
  // failure.
  const Case cases[] = {
      {path("out/mine"), 0, path("out/mine.cer"), u"Save file success!"},
      {path("out/old.cer"), 0, path("out/old.cer.cer"), u"Save file success!"},  // replaced whole
      {path("out/plain.der"), 1, path("out/plain.der"), u"Save file success!"},
      {path("missing/x"), 1, "", u"Create certificate file failed!"},
  };
  for (const Case& c : cases) {
    prompter_.Add(ScriptedAnswer::SaveFile(c.typed, c.filter));
    prompter_.Add(ScriptedAnswer::Box());
    w->OnExport();
    if (!c.written.empty()) {
      EXPECT_EQ(testkit::ReadFile(c.written), der) << c.typed;
    }
    // Each export ends with one box whose text is the success or failure message.
    EXPECT_EQ(std::get<0>(Boxes().back()), c.message) << c.typed;
  }
  // Filter 1 added no suffix to plain.der.
  EXPECT_FALSE(std::filesystem::exists(path("out/plain.der.cer")));
  EXPECT_EQ(Boxes().front(), std::make_tuple(std::u16string(u"Save file success!"), std::u16string(u"Success"),
                                             BoxIcon::Information));
  const auto transcript = prompter_.Transcript();
  // The first prompt is the save dialog; its title keeps a trailing space.
  EXPECT_EQ(transcript[0].text, u"Save certificate ");
  ASSERT_EQ(transcript[0].filters.size(), 2u);
  EXPECT_EQ(transcript[0].filters[0].name, u"Certificate file(*.cer)");
  EXPECT_EQ(transcript[0].filters[1].pattern, u"*.*");

  // Cancelled: nothing written, nothing said.
  const size_t before = prompter_.Transcript().size();
  prompter_.Add(ScriptedAnswer::Cancel(PromptKind::SaveFile));
  w->OnExport();
  // Cancelling adds only the save prompt to the transcript, and no box follows.
  EXPECT_EQ(prompter_.Transcript().size(), before + 1);
  EXPECT_EQ(ExportFilters(Language::Chinese)[0].name, u"证书文件(*.cer)");
}

TEST_F(CertWindowTest, PinChangeReportsEachOutcome) {
  devices_.devices = {Device("KEY A", "SN0001", {sign_})};
  auto w = Window();
  struct Case {
    KeyManagerResult result;
    uint32_t retries;
    std::u16string text;
    std::u16string caption;
    BoxIcon icon;
  };
  // The retry count appears only for a wrong PIN; a length error reports unknown tries, and a lock
  // or any other failure gets its own text and caption.
  const Case cases[] = {
      {KMR_SUCCESS, 0, u"Change password success!", u"Info", BoxIcon::Information},
      {KMR_SKF_PIN_INCORRECT, 3, u"密码交验失败，剩余次数：3 次!", u"错误", BoxIcon::Error},
      {KMR_SKF_PIN_LEN_RANGE, 0, u"密码交验失败，剩余次数：未知!", u"错误", BoxIcon::Error},
      {KMR_SKF_PIN_LOCKED, 0, u"用户PIN码被锁，请解锁后重试！", u"错误", BoxIcon::Error},
      {KMR_FAILED, 0, u"Change password failed!", u"Incorrect old password", BoxIcon::Error},
  };
  for (const Case& c : cases) {
    change_ = c.result;
    retries_ = c.retries;
    prompter_.Add(ScriptedAnswer::PinChange("1111", "2222"));
    prompter_.Add(ScriptedAnswer::Box());
    w->OnChangePin();
    // std::hex makes a failing case print its result code in hex.
    EXPECT_EQ(Boxes().back(), std::make_tuple(c.text, c.caption, c.icon)) << std::hex << c.result;
  }
  // All five cases reached the device, each with the PINs exactly as the dialog returned them.
  EXPECT_EQ(changes_.size(), 5u);
  EXPECT_EQ(changes_[0], std::make_pair(std::string("1111"), std::string("2222")));
  // Cancelled: the device is not asked.
  prompter_.Add(ScriptedAnswer::Cancel(PromptKind::PinChange));
  w->OnChangePin();
  EXPECT_EQ(changes_.size(), 5u);
  EXPECT_EQ(prompter_.Unanswered(), 0u);
}

// While the about box is open, its step calls OnAbout again; one step done and no extra window
// show that the second call opens nothing new.
TEST_F(CertWindowTest, OneAboutBoxAtATimeAndCloseOnlyHides) {
  auto w = Window();
  w->show();
  int nested = 0;
  dialogtest::WindowDriver driver({[&](QWidget* about) {
    EXPECT_EQ(about->objectName(), QStringLiteral("109"));
    w->OnAbout();  // a second press while the box is open
    ++nested;
    dialogtest::click(about, "IDOK");
  }});
  // The main window is already shown, so it is left out of the windows the driver answers or
  // reports.
  driver.ignore(w.get());
  driver.attach();
  w->OnAbout();
  driver.stop();
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(driver.stepsDone(), 1);
  EXPECT_TRUE(driver.extraWindows().empty());
  // The button named "2" hides the window rather than destroying it, and close() does the same;
  // the combo is still filled afterwards.
  dialogtest::click(w.get(), "2");
  EXPECT_FALSE(w->isVisible());
  w->show();
  w->close();
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(Keys(*w)->count(), 1);  // still there to show again
}

}  // namespace
}  // namespace tessmoor::app::testing

// Listing tests returns before QApplication exists, so it needs no display; setenv with 0 picks
// the offscreen platform only when none is set already.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
