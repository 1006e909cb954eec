// The dialog offscreen against a loopback update server: the check started
// by the command line, the question, the download marks, the copy and the
// installer question; a failed download; no update; a bad command line.
#include "ui/brevlift_dialog.h"
#include "ui/brevlift_pictures.h"

#include "app/update/check_time.h"
#include "files/file_replace.h"
#include "update_server.h"
#include "window_driver.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>

namespace {

using dialogtest::WindowDriver;
using tessmoor::update::testing::UpdateServerTest;
namespace fs = std::filesystem;

// QApplication keeps references to argc and argv for as long as it lives, so they are static. Each
// SetUp makes a fresh application and TearDown destroys it.
QApplication* MakeApplication() {
  static char name[] = "brevlift-test";
  static char* argv[] = {name, nullptr};
  static int argc = 1;
  return new QApplication(argc, argv);
}

// Each char becomes one char16_t, so only ASCII text converts faithfully.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Fixture: a loopback update server from UpdateServerTest, a program folder under its root and a
// private download folder. The installer hook only records the path it is given.
class BrevliftDialogTest : public UpdateServerTest {
 protected:
  void SetUp() override {
    app_.reset(MakeApplication());
    UpdateServerTest::SetUp();
    // The trailing '/' is needed because DialogSetup's folders end in '/' and the dialog appends
    // file names straight onto them.
    program_ = *root_ / "program/";
    fs::create_directories(program_);
    auto folder = velk::files::MakePrivateFolder("brevlift-test-");
    ASSERT_TRUE(folder);
    download_ = folder->string() + "/";
  }
  // Teardown runs in the reverse order of SetUp, so the application goes last.
  void TearDown() override {
    fs::remove_all(download_);
    UpdateServerTest::TearDown();
    app_.reset();
  }

  // With commandLine set to nullopt, the dialog takes defaultConfigAddress and reads the version
  // from the program folder. The Windows folder is only a path under the server's root.
  brevlift::DialogSetup MakeSetup(std::optional<std::u16string> commandLine) {
    brevlift::DialogSetup setup;
    setup.commandLine = std::move(commandLine);
    setup.programFolder = Wide(program_);
    setup.windowsFolder = Wide(*root_ / "c/Windows/");
    setup.downloadFolder = Wide(download_);
    setup.defaultConfigAddress = WUrl("UpdateConfig.xml");
    setup.language = brevlift::Language::English;
    setup.startInstaller = [this](const std::u16string& path) { installer_ = path; };
    return setup;
  }
  // The four bar-separated fields that ParseCommandLine expects: app file, configuration address,
  // program folder and current version.
  std::u16string CommandLine(const std::string& version) {
    return u"tessmoor|" + WUrl("UpdateConfig.xml") + u"|" + Wide(program_) + u"|" + Wide(version);
  }
  // A step that records a message box's text and presses one of its buttons.
  WindowDriver::Step Answer(const char* buttonName) {
    // The text is read before the click, because the click closes the box.
    return [this, buttonName](QWidget* window) {
      boxes_.push_back(dialogtest::boxTexts(window).text.toStdString());
      dialogtest::click(window, buttonName);
    };
  }
  // Column 4 is the dialog's status column, and row is the item index in list 1002.
  static QString Status(QWidget* dialog, int row) {
    auto* list = dialog->findChild<QTreeWidget*>(QStringLiteral("1002"));
    return list->topLevelItem(row)->text(4);
  }
  // Widgets are found by the object names that the dialog gives them.
  static QPushButton* Button(QWidget* dialog, const char* id) {
    return dialog->findChild<QPushButton*>(QString::fromLatin1(id));
  }

  std::unique_ptr<QApplication> app_;
  std::string program_, download_;
  std::u16string installer_;
  std::vector<std::string> boxes_;
};

TEST_F(BrevliftDialogTest, CommandLineUpdateRunsToTheInstallerQuestion) {
  Publish(served(), "tessmoor", "new program");
  Publish(served(), "setup", "installer");
  Publish(served(), "UpdateConfig.xml", Config("1.1.0.0", 0, {{"tessmoor", 0}, {"setup", 255}}));
  brevlift::BrevliftDialog dialog(MakeSetup(CommandLine("1.0.0.0")));
  // The check runs at once: neither button may start another.
  EXPECT_FALSE(Button(&dialog, "1000")->isEnabled());
  EXPECT_FALSE(Button(&dialog, "1007")->isEnabled());
  // The first answer is to the update question and the second to the installer question.
  WindowDriver driver({Answer("IDYES"), Answer("IDYES")});
  driver.ignore(&dialog);
  driver.attach();
  dialog.show();
  // The wait ends as soon as the installer hook has been called, or after 60 seconds.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !installer_.empty(); }, 60000));
  driver.stop();
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[0], "There is a new installation package, you need to upgrade?");
  EXPECT_EQ(boxes_[1], "Updates are ready for you,do you want to intall these updates？");
  EXPECT_EQ(installer_, Wide(download_ + "setup"));
  // The first row is marked Down when the second starts. The second is marked Down by
  // onDownloadDone.
  EXPECT_EQ(Status(&dialog, 0), QStringLiteral("Down"));
  EXPECT_EQ(Status(&dialog, 1), QStringLiteral("Down"));
  // onDownloadDone sets the overall label to 100% whatever the outcome.
  EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("1006"))->text(), QStringLiteral("100%"));
  // onCopyDone enables Exit again after the installer question has been answered.
  EXPECT_TRUE(Button(&dialog, "1")->isEnabled());
  // The copy step replaced the program file in the program folder with the served bytes.
  auto bytes = tessmoor::testkit::ReadFile(program_ + "tessmoor");
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "new program");
}

// "absent" is never published, so its download fails. The second box is the failure message, which
// is answered with OK.
TEST_F(BrevliftDialogTest, FailedDownloadMarksTheFileAndFreesExit) {
  Publish(served(), "UpdateConfig.xml", Config("1.1.0.0", 0, {{"absent", 0}}));
  brevlift::BrevliftDialog dialog(MakeSetup(CommandLine("1.0.0.0")));
  WindowDriver driver({Answer("IDYES"), Answer("IDOK")});
  driver.ignore(&dialog);
  driver.attach();
  dialog.show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return boxes_.size() == 2; }, 60000));
  driver.stop();
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1], "Download failed！");
  EXPECT_EQ(Status(&dialog, 0), QStringLiteral("Failed"));
  // onDownloadDone's failure branch calls setBusy(false) and enables Exit, which frees both
  // buttons.
  EXPECT_TRUE(Button(&dialog, "1")->isEnabled());
  EXPECT_TRUE(Button(&dialog, "1000")->isEnabled());
}

TEST_F(BrevliftDialogTest, NoUpdateRecordsTheCheckTime) {
  Publish(served(), "UpdateConfig.xml", Config("1.1.0.0", 0, {{"tessmoor", 0}}));
  brevlift::BrevliftDialog dialog(MakeSetup(CommandLine("1.1.0.0")));
  WindowDriver driver({Answer("IDOK")});
  driver.ignore(&dialog);
  driver.attach();
  dialog.show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return boxes_.size() == 1; }, 60000));
  driver.stop();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Current version is latest,don't need to update.");
  // The check time must be written under both the user root and the machine root.
  for (VELK_HKEY root : {VELK_HKEY_CURRENT_USER, VELK_HKEY_LOCAL_MACHINE}) {
    tessmoor::RegKey key = tessmoor::RegKey::Open(root, tessmoor::kKeyManagerConfigKey);
    ASSERT_TRUE(key);
    EXPECT_TRUE(tessmoor::ReadString(key.get(), tessmoor::update::kUpdateCheckTimeValue));
  }
}

// With only two fields, ParseCommandLine fails. The constructor queues the failure box and never
// starts the thread.
TEST_F(BrevliftDialogTest, CommandLineWithoutFourFieldsChecksNothing) {
  Publish(served(), "UpdateConfig.xml", Config("1.1.0.0", 0, {{"tessmoor", 0}}));
  brevlift::BrevliftDialog dialog(MakeSetup(u"tessmoor|" + WUrl("UpdateConfig.xml")));
  WindowDriver driver({Answer("IDOK")});
  driver.ignore(&dialog);
  driver.attach();
  dialog.show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return boxes_.size() == 1; }, 60000));
  QTest::qWait(300);  // a check, if one had been started, would answer by now
  driver.stop();
  EXPECT_EQ(boxes_, (std::vector<std::string>{"Update check has failed！"}));
  // No window beyond the one answered box appeared during the extra wait.
  EXPECT_EQ(driver.extraWindows().size(), 0u);
}

TEST_F(BrevliftDialogTest, WithoutCommandLineTheProgramFolderGivesTheVersion) {
  // No "tessmoor" in the program folder: version 255.255.255.255, never older.
  Publish(served(), "UpdateConfig.xml", Config("1.1.0.0", 0, {{"tessmoor", 0}}));
  brevlift::BrevliftDialog dialog(MakeSetup(std::nullopt));
  WindowDriver driver({Answer("IDOK")});
  driver.ignore(&dialog);
  driver.attach();
  dialog.show();
  // Without a command line, the constructor starts the thread but leaves the check to this click.
  EXPECT_TRUE(Button(&dialog, "1000")->isEnabled()) << "no check runs until asked";
  QTest::mouseClick(Button(&dialog, "1000"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return boxes_.size() == 1; }, 60000));
  driver.stop();
  EXPECT_EQ(boxes_, (std::vector<std::string>{"Current version is latest,don't need to update."}));
}

// The window carries icon 128, and the header picture 129 covers group box
// 1001 from 5 pixels below its top edge, stretched to the box's width.
TEST_F(BrevliftDialogTest, IconAndHeaderPicture) {
  // At 600 pixels the box is wider than the 400-pixel header picture, so the picture must be
  // stretched.
  brevlift::BrevliftDialog dialog(MakeSetup(std::nullopt));
  dialog.resize(600, 400);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_FALSE(dialog.windowIcon().isNull());
  // On a 32-pixel icon, the point (16, 8) is unit (8, 4) of the 16-unit grid. At that height the
  // arrow spans x from 5 to 11, so the point is green.
  EXPECT_GT(dialog.windowIcon().pixmap(32, 32).toImage().pixelColor(16, 8).alpha(), 0) << "the icon is drawn";

  auto* header = dialog.findChild<QGroupBox*>(QStringLiteral("1001"));
  ASSERT_NE(header, nullptr);
  const QImage shown = header->grab().toImage();
  const QImage picture = brevlift::HeaderPicture().toImage();
  ASSERT_GT(shown.width(), picture.width()) << "the box is wider than the picture: it is stretched";
  const auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 12 && std::abs(a.green() - b.green()) <= 12 &&
           std::abs(a.blue() - b.blue()) <= 12;
  };
  // This matches HeaderBox's kPictureTop.
  const int pictureTop = 5;
  const int pictureHeight = shown.height() - pictureTop;
  // Samples are taken at 30%, 50% and 90% of the width, at mid height. A stretched picture keeps
  // the same fractions, and a tolerance of 12 per channel absorbs scaling blur.
  for (int tenth : {3, 5, 9}) {
    const QColor wanted = picture.pixelColor(picture.width() * tenth / 10, picture.height() / 2);
    const QColor got = shown.pixelColor(shown.width() * tenth / 10, pictureTop + pictureHeight / 2);
    EXPECT_TRUE(near(got, wanted)) << tenth << ": " << got.name().toStdString() << " for "
                                   << wanted.name().toStdString();
  }
  // Above the picture the box shows through.
  EXPECT_FALSE(near(shown.pixelColor(shown.width() * 9 / 10, 1), picture.pixelColor(picture.width() * 9 / 10, 0)));
}

}  // namespace
