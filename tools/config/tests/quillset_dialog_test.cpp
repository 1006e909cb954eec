// The dialog over a registry and an autostart folder of its own: the boxes
// for each stored state, OK writing and removing, Cancel, the about box, and
// a user without root rights.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRawFont>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

#include "qtbase/dialog_font.h"
#include "quillset_fixture.h"
#include "settings/desktop_entry.h"
#include "ui/quillset_dialog.h"
#include "ui/texts.h"
#include "window_driver.h"

namespace {

using dialogtest::WindowDriver;
QString u(const char* utf8) { return QString::fromUtf8(utf8); }

// Forces the offscreen platform only when none is set, since setenv is called without overwrite.
// argc and argv are static because QApplication needs them valid for its whole life.
QApplication* makeApplication() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static char name[] = "quillset-test";
  static char* argv[] = {name, nullptr};
  static int argc = 1;
  return new QApplication(argc, argv);
}

// Looks up a check box by its object name; null when none has that name.
QCheckBox* box(QWidget* dialog, const char* id) {
  return dialog->findChild<QCheckBox*>(QString::fromLatin1(id));
}

class QuillsetDialogTest : public quillsettest::QuillsetTest {
 protected:
  // Each test gets a fresh QApplication; TearDown destroys it before the fixture's own teardown
  // runs.
  void SetUp() override {
    QuillsetTest::SetUp();
    app_.reset(makeApplication());
  }
  void TearDown() override {
    app_.reset();
    QuillsetTest::TearDown();
  }

  // Clears the Run value, the popup value and the entry file, so each state case starts from
  // nothing; keys that cannot be opened are left alone.
  void reset() {
    VELK_HKEY key = nullptr;
    if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, quillset::kRunKey, VELK_KEY_ALL_ACCESS, &key) ==
        VELK_ERROR_SUCCESS) {
      velk_reg_delete_value(key, quillset::kRunValue);
      velk_reg_close_key(key);
    }
    if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, quillset::kKeyManagerKey, VELK_KEY_ALL_ACCESS,
                          &key) == VELK_ERROR_SUCCESS) {
      velk_reg_delete_value(key, quillset::kPopupValue);
      velk_reg_close_key(key);
    }
    std::filesystem::remove(entryPath());
  }

  // Presses OK in a dialog; returns whether it closed with OK. Windows it
  // opens on the way are answered by steps.
  bool pressOk(quillset::QuillsetDialog& dialog, std::vector<WindowDriver::Step> steps = {}) {
    // The count is taken before the steps are moved into the driver.
    const int count = static_cast<int>(steps.size());
    WindowDriver driver(std::move(steps));
    // The dialog itself is not a step; only windows it opens are answered.
    driver.ignore(&dialog);
    // Attached before the click so windows opened during it are seen.
    driver.attach();
    dialog.show();
    // Lets the dialog finish showing before it is clicked.
    QCoreApplication::processEvents();
    QTest::mouseClick(dialog.findChild<QPushButton*>("1001"), Qt::LeftButton);
    driver.stop();
    EXPECT_EQ(driver.stepsDone(), count);
    EXPECT_TRUE(driver.extraWindows().empty());
    // True only when the dialog accepted and closed; a refused save leaves it visible.
    return dialog.result() == QDialog::Accepted && !dialog.isVisible();
  }

  std::unique_ptr<QApplication> app_;
};

// One stored state, and the box states the dialog must show for it.
struct StateCase {
  const char* name;
  std::optional<std::string> run;  // Run value bytes; nullopt: absent
  bool entry;
  std::optional<uint32_t> popup;
  bool start;  // box 1000
  bool popupBox;  // box 1002
};

TEST_F(QuillsetDialogTest, BoxesShowTheStoredState) {
  // The start box needs both a non-empty Run value and the entry. A value alone, an entry alone,
  // or an empty value (size 0, since no terminating zero is stored) each show it off. Any non-zero
  // popup value shows the popup box on.
  const StateCase cases[] = {
      {"nothing stored", std::nullopt, false, std::nullopt, false, false},
      {"run value and entry", "/opt/velk/tessmoor", true, std::nullopt, true, false},
      {"run value only", "/opt/velk/tessmoor", false, std::nullopt, false, false},
      {"entry only", std::nullopt, true, std::nullopt, false, false},
      {"empty run value", "", true, std::nullopt, false, false},
      {"popup 1 without run value", std::nullopt, false, 1u, false, true},
      {"popup 0", std::nullopt, false, 0u, false, false},
      {"popup 7", "/x/tessmoor", true, 7u, true, true},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets first, so values from the previous case cannot leak in.
    reset();
    if (c.run) setRunValue(*c.run);
    if (c.entry) writeEntryFile();
    if (c.popup) setPopupValue(*c.popup);
    quillset::QuillsetDialog dialog("/opt/velk/");
    EXPECT_EQ(box(&dialog, "1000")->isChecked(), c.start);
    EXPECT_EQ(box(&dialog, "1002")->isChecked(), c.popupBox);
  }
}

TEST_F(QuillsetDialogTest, TextsAndControls) {
  quillset::QuillsetDialog dialog("/opt/velk/");
  EXPECT_EQ(dialog.windowTitle(), u("配置"));
  EXPECT_EQ(box(&dialog, "1000")->text(), u("开机启动"));
  EXPECT_EQ(box(&dialog, "1002")->text(), u("插Key导航"));
  EXPECT_EQ(dialog.findChild<QPushButton*>("1001")->text(), u("确定"));
  EXPECT_EQ(dialog.findChild<QPushButton*>("IDCANCEL")->text(), u("取消"));
  EXPECT_EQ(dialog.findChild<QPushButton*>("about")->text(), u("About Quillset..."));
  EXPECT_FALSE(dialog.windowIcon().isNull());
}

TEST_F(QuillsetDialogTest, FontHasEveryGlyph) {
  const QRawFont font =
      QRawFont::fromFont(velk::qtbase::dialogFont(), QFontDatabase::SimplifiedChinese);
  ASSERT_TRUE(font.isValid());
  // Every code point of every dialog text must be drawable by the dialog font in its Simplified
  // Chinese form.
  for (const char* text : quillset::texts::kAll) {
    for (const uint c : QString::fromUtf8(text).toUcs4()) {
      EXPECT_TRUE(font.supportsCharacter(c)) << "U+" << std::hex << c << " in " << text;
    }
  }
}

TEST_F(QuillsetDialogTest, OkWritesThenRemovesThenFindsNothing) {
  // A folder with a blank checks that the path reaches the Run value and the entry whole.
  const std::string folder = "/opt/velk dir/";
  const std::string program = folder + "tessmoor";
  {
    quillset::QuillsetDialog dialog(folder);
    box(&dialog, "1000")->setChecked(true);
    box(&dialog, "1002")->setChecked(true);
    EXPECT_TRUE(pressOk(dialog));
  }
  const regtest::Read run = runValue();
  ASSERT_EQ(run.err, VELK_ERROR_SUCCESS);
  EXPECT_EQ(run.type, static_cast<uint32_t>(VELK_REG_SZ));
  EXPECT_EQ(std::string(run.data.begin(), run.data.end()), program);  // no terminating zero
  EXPECT_EQ(entryText(), quillset::entryText(program));
  EXPECT_EQ(popupValue().data, regtest::dword(1));

  // The second round has nothing to remove and must still succeed; the popup value is written as
  // 0, not deleted.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "removing" : "nothing left to remove");
    quillset::QuillsetDialog dialog(folder);
    EXPECT_EQ(box(&dialog, "1000")->isChecked(), round == 0);
    EXPECT_EQ(box(&dialog, "1002")->isChecked(), round == 0);
    box(&dialog, "1000")->setChecked(false);
    box(&dialog, "1002")->setChecked(false);
    EXPECT_TRUE(pressOk(dialog));
    EXPECT_EQ(runValue().err, VELK_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(entryExists());
    EXPECT_EQ(popupValue().data, regtest::dword(0));
  }
}

// The boxes are changed and then Cancel is pressed: the Run value, the entry and the popup value
// must all stay absent.
TEST_F(QuillsetDialogTest, CancelWritesNothing) {
  quillset::QuillsetDialog dialog("/opt/velk/");
  dialog.show();
  box(&dialog, "1000")->setChecked(true);
  box(&dialog, "1002")->setChecked(true);
  QTest::mouseClick(dialog.findChild<QPushButton*>("IDCANCEL"), Qt::LeftButton);
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(runValue().err, VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(entryExists());
  // Absent rather than 0, which shows Cancel did not write the popup value at all.
  EXPECT_EQ(popupValue().err, VELK_ERROR_FILE_NOT_FOUND);
}

TEST_F(QuillsetDialogTest, AboutBox) {
  quillset::QuillsetDialog dialog("/opt/velk/");
  dialog.show();
  QString caption;
  QStringList lines;
  // The one step records the about window's caption and non-empty label texts, then closes it with
  // IDOK.
  WindowDriver driver({[&](QWidget* w) {
    caption = w->windowTitle();
    for (const QLabel* label : w->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) lines << label->text();
    }
    dialogtest::click(w, "IDOK");
  }});
  driver.ignore(&dialog);
  driver.attach();
  QCoreApplication::processEvents();
  QTest::mouseClick(dialog.findChild<QPushButton*>("about"), Qt::LeftButton);
  driver.stop();
  EXPECT_EQ(driver.stepsDone(), 1);
  EXPECT_EQ(caption, u("About Quillset"));
  EXPECT_EQ(lines, (QStringList{u("Quillset, Version 1.0"), u("VELK")}));
  // Closing the about box leaves the main dialog open.
  EXPECT_TRUE(dialog.isVisible());
}

// As an unprivileged user the boxes show the real state; OK says that the
// settings cannot be saved, keeps the dialog open and writes nothing.
class QuillsetWithoutRoot : public quillsettest::QuillsetTest {};

TEST_F(QuillsetWithoutRoot, OkShowsTheMessageAndWritesNothing) {
  openRootToOthers();
  // The stored state is written by the test process first, so the child must read it back as on.
  ASSERT_TRUE(quillset::setStartup(true, "/opt/velk/"));
  ASSERT_TRUE(quillset::setPopup(true));
  // The child's checks come back as one string of problems; an empty string means every check
  // held.
  const std::string message = regtest::inChild(
      []() -> std::string {
        std::unique_ptr<QApplication> app(makeApplication());
        quillset::QuillsetDialog dialog("/home/nobody/");
        std::string problems;
        if (!box(&dialog, "1000")->isChecked()) problems += "1000 shows unchecked; ";
        if (!box(&dialog, "1002")->isChecked()) problems += "1002 shows unchecked; ";
        // Both boxes are cleared, so an OK that did write would remove the stored state, and the
        // checks after the child would catch that.
        box(&dialog, "1000")->setChecked(false);
        box(&dialog, "1002")->setChecked(false);
        dialogtest::BoxTexts said;
        WindowDriver driver({[&](QWidget* w) {
          said = dialogtest::boxTexts(w);
          dialogtest::click(w, "IDOK");
        }});
        driver.ignore(&dialog);
        driver.attach();
        dialog.show();
        QCoreApplication::processEvents();
        QTest::mouseClick(dialog.findChild<QPushButton*>("1001"), Qt::LeftButton);
        driver.stop();
        if (driver.stepsDone() != 1) problems += "no message; ";
        // The message must have exactly this caption and text and a single button.
        if (said.caption != u("提示") || said.text != u("无法保存设置，需要管理员权限！") ||
            said.buttons != std::vector<QString>{u("确定")}) {
          problems += "message texts; ";
        }
        if (!dialog.isVisible() || dialog.result() == QDialog::Accepted) {
          problems += "dialog closed; ";
        }
        // Closes the dialog that the refused save left open.
        dialog.reject();
        return problems;
      },
      65534);
  // When the child cannot switch to the given uid, the test is skipped instead of failed.
  if (message.starts_with("cannot change to uid")) GTEST_SKIP() << message;
  EXPECT_EQ(message, "");
  const regtest::Read run = runValue();
  // The Run value, entry and popup value are unchanged from before the child ran.
  EXPECT_EQ(std::string(run.data.begin(), run.data.end()), "/opt/velk/tessmoor");
  EXPECT_TRUE(entryExists());
  EXPECT_EQ(popupValue().data, regtest::dword(1));
}

}  // namespace
