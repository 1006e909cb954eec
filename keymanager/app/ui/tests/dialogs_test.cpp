// The PIN dialogs, the about box and the tray binding, driven offscreen
// through the Qt prompter as a user answers them.
#include "app/tray/desktop_tray.h"
#include "app/ui/velk_about_dlg.h"
#include "app/ui/pin_rules.h"
#include "app/ui/qt_prompter.h"
#include "window_driver.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QTemporaryDir>
#include <QPushButton>
#include <QTest>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>

namespace tessmoor::app {
namespace {

using dialogtest::boxTexts;
using dialogtest::click;
using dialogtest::typeInto;
using dialogtest::WindowDriver;

// Builds a QString from UTF-16 text, for the Chinese expectations.
QString u(const char16_t* text) { return QString::fromUtf16(text); }

// Clears the field first, so it ends up holding exactly text whatever an earlier step left in it.
void fill(QWidget* w, const char* field, const QString& text) {
  w->findChild<QLineEdit*>(QString::fromLatin1(field))->clear();
  typeInto(w, field, text);
}

// Runs call with the driver answering its windows; every step must run and
// no other window come.
template <typename Call>
void drive(std::vector<WindowDriver::Step> steps, Call call) {
  // Counted before steps is moved into the driver.
  const int count = static_cast<int>(steps.size());
  WindowDriver driver(std::move(steps));
  driver.attach();
  call();
  driver.stop();
  EXPECT_EQ(driver.stepsDone(), count);
  // The streamed message is built only when the expectation fails, so front() is reached only when
  // there is at least one extra window.
  EXPECT_TRUE(driver.extraWindows().empty()) << driver.extraWindows().front();
}

// A click whose answer is a modal box: made after the step returns, so that
// the driver, whose timer does not fire again inside its own step, sees it.
void clickLater(QWidget* w, const char* name) {
  // The timer is tied to w: if w is gone before the timer fires, the click is dropped.
  QTimer::singleShot(0, w, [w, name] { click(w, name); });
}

// After a message box closes, the dialog under it gets the next entries.
WindowDriver::Step thenInDialog(QWidget** dialog, std::function<void(QWidget*)> next) {
  // dialog is read through its pointer only when the timer fires, by which time the first step has
  // stored the dialog there. The 50 ms delay puts the next entries after the box's OK has been
  // handled.
  return [dialog, next](QWidget* box) {
    click(box, "IDOK");
    QTimer::singleShot(50, [dialog, next] { next(*dialog); });
  };
}

TEST(PinRules, PinChangeAndNewPin) {
  struct Case {
    const char* oldPin;
    const char* newPin;
    const char* confirm;
    std::optional<TextId> expected;
  };
  // The cases fix the order of the checks: any empty entry wins, then a length of 4 to 16 (16
  // accepted, 17 refused), then agreement.
  const Case cases[] = {
      {"", "1234", "1234", IDS_EMPTY_VALUE},
      {"1111", "", "1234", IDS_EMPTY_VALUE},
      {"1111", "1234", "", IDS_EMPTY_VALUE},
      {"1111", "123", "123", IDS_PIN_LENGTH},
      {"1111", "1234", "1234", std::nullopt},
      {"1111", "1234567890123456", "1234567890123456", std::nullopt},
      {"1111", "12345678901234567", "12345678901234567", IDS_PIN_LENGTH},
      {"1111", "1234", "1235", IDS_PINS_DIFFER},
      {"1111", "123", "456", IDS_PIN_LENGTH},  // length is checked before agreement
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckPinChange(c.oldPin, c.newPin, c.confirm), c.expected) << c.oldPin << "/" << c.newPin << "/" << c.confirm;
  }
  EXPECT_EQ(CheckNewPin("", "1"), NewPinProblem::Empty);
  EXPECT_EQ(CheckNewPin("1", ""), NewPinProblem::Empty);
  EXPECT_EQ(CheckNewPin("12", "13"), NewPinProblem::Differ);
  EXPECT_EQ(CheckNewPin("1", "1"), NewPinProblem::None);  // no length rule here
}

TEST(AnsiText, CodePageFollowsTheLanguage) {
  // 1252: the euro sign and curly quotes live in 0x80 to 0x9F.
  EXPECT_EQ(AnsiToWide("\x80\x93x\xE9", Language::English), u"€“xé");
  EXPECT_EQ(WideToAnsi(u"€“xé", Language::English), "\x80\x93x\xE9");
  // A character that the English code page lacks becomes '?'.
  EXPECT_EQ(WideToAnsi(u"中", Language::English), "?");
  // 936: GBK.
  EXPECT_EQ(AnsiToWide("\xD6\xD0\xCE\xC4", Language::Chinese), u"中文");
  EXPECT_EQ(WideToAnsi(u"中文", Language::Chinese), "\xD6\xD0\xCE\xC4");
}

TEST(CVELKPinChangeDlg, RefusesUntilTheEntriesAreValid) {
  QtPrompter prompter(Language::English);
  QWidget* dialog = nullptr;
  std::vector<dialogtest::BoxTexts> boxes;
  auto record = [&](QWidget* box) { boxes.push_back(boxTexts(box)); };
  std::string oldPin, newPin;
  PromptResult result = PromptResult::Failed;
  // Each step answers one window: first the dialog, then three error boxes in turn. Field 1004
  // holds the old PIN, 1005 the new one and 1006 its confirmation.
  drive({[&](QWidget* w) {
           dialog = w;
           EXPECT_EQ(w->windowTitle(), QStringLiteral("VELK-Set Pin"));
           EXPECT_EQ(w->objectName(), QStringLiteral("102"));
           fill(w, "1004", "1111");
           fill(w, "1005", "123");
           fill(w, "1006", "123");
           // Uses clickLater because this OK opens a modal box from inside the step; later OK
           // presses run from thenInDialog's timer, outside any step, so a plain click is enough.
           clickLater(w, "IDOK");
         },
         [&](QWidget* box) {
           record(box);
           thenInDialog(&dialog, [](QWidget* w) {
             // The new PIN now has a valid length, but the confirmation differs in its last digit.
             fill(w, "1005", "12345678");
             fill(w, "1006", "12345679");
             click(w, "IDOK");
           })(box);
         },
         [&](QWidget* box) {
           record(box);
           thenInDialog(&dialog, [](QWidget* w) {
             // Emptying the old PIN hits the empty-entry check ahead of the confirmation, which
             // still differs.
             fill(w, "1004", "");
             click(w, "IDOK");
           })(box);
         },
         [&](QWidget* box) {
           record(box);
           thenInDialog(&dialog, [](QWidget* w) {
             // With the old PIN restored and the confirmation matched, OK is accepted and no
             // further box comes.
             fill(w, "1004", "1111");
             fill(w, "1006", "12345678");
             click(w, "IDOK");
           })(box);
         }},
        [&] { result = prompter.AskPinChange(oldPin, newPin); });
  EXPECT_EQ(result, PromptResult::Ok);
  EXPECT_EQ(oldPin, "1111");
  EXPECT_EQ(newPin, "12345678");
  // The boxes arrive in the order length, difference, empty, all under the same caption.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, QStringLiteral("New Pin length is wrong!"));
  EXPECT_EQ(boxes[1].text, QStringLiteral("New Pins are not identical,please check!"));
  EXPECT_EQ(boxes[2].text, QStringLiteral("Not support empty value!"));
  for (const auto& b : boxes) EXPECT_EQ(b.caption, QStringLiteral("Error"));

  // Cancel leaves the caller's texts alone.
  std::string keptOld = "x", keptNew = "y";
  // Cancel after typing an old PIN still writes nothing back.
  drive({[](QWidget* w) {
          fill(w, "1004", "1111");
          click(w, "IDCANCEL");
        }},
        [&] { result = prompter.AskPinChange(keptOld, keptNew); });
  EXPECT_EQ(result, PromptResult::Cancel);
  EXPECT_EQ(keptOld, "x");
  EXPECT_EQ(keptNew, "y");
}

TEST(NewPinDialog, TitlesByModeAndItsTwoChecks) {
  QtPrompter prompter(Language::Chinese);
  QWidget* dialog = nullptr;
  std::vector<dialogtest::BoxTexts> boxes;
  std::string pin;
  PromptResult result = PromptResult::Failed;
  // Only 1010 is filled and 1011 stays empty, which gives the empty error. Then 1011 set to "ac"
  // differs, and "ab" finally matches.
  drive({[&](QWidget* w) {
           dialog = w;
           EXPECT_EQ(w->windowTitle(), u(u"VELK-解锁密码"));
           fill(w, "1010", "ab");
           clickLater(w, "IDOK");
         },
         [&](QWidget* box) {
           boxes.push_back(boxTexts(box));
           thenInDialog(&dialog, [](QWidget* w) {
             fill(w, "1011", "ac");
             click(w, "IDOK");
           })(box);
         },
         [&](QWidget* box) {
           boxes.push_back(boxTexts(box));
           thenInDialog(&dialog, [](QWidget* w) {
             fill(w, "1011", "ab");
             click(w, "IDOK");
           })(box);
         }},
        [&] { result = prompter.AskNewPin(NewPinMode::Unlock, pin); });
  EXPECT_EQ(result, PromptResult::Ok);
  EXPECT_EQ(pin, "ab");  // no length rule for a new PIN here
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, u(u"密码不能为空。"));
  EXPECT_EQ(boxes[1].text, u(u"两次密码输入不一致。"));
  EXPECT_EQ(boxes[1].caption, u(u"错误"));

  // Format mode differs from Unlock here only in the title checked.
  drive({[](QWidget* w) {
          EXPECT_EQ(w->windowTitle(), u(u"VELK-初始化密码"));
          click(w, "IDCANCEL");
        }},
        [&] { result = prompter.AskNewPin(NewPinMode::Format, pin); });
  EXPECT_EQ(result, PromptResult::Cancel);
}

TEST(CVELKPinInputDlg, EmptyIsRefusedAndChineseTravelsAsGbk) {
  QtPrompter prompter(Language::Chinese);
  QWidget* dialog = nullptr;
  dialogtest::BoxTexts box;
  std::string pin;
  PromptResult result = PromptResult::Failed;
  // OK is pressed with the field untouched, so the first box is the empty-entry one.
  drive({[&](QWidget* w) {
           dialog = w;
           EXPECT_EQ(w->windowTitle(), u(u"VELK-输入密码"));
           clickLater(w, "IDOK");
         },
         [&](QWidget* b) {
           box = boxTexts(b);
           thenInDialog(&dialog, [](QWidget* w) {
             fill(w, "1001", QString::fromUtf16(u"中1"));
             click(w, "IDOK");
           })(b);
         }},
        [&] { result = prompter.AskPin(pin); });
  EXPECT_EQ(result, PromptResult::Ok);
  // The Chinese character reaches the caller as its two GBK bytes, followed by '1'.
  EXPECT_EQ(pin, "\xD6\xD0" "1");
  EXPECT_EQ(box.text, u(u"密码不能为空。"));
  EXPECT_EQ(box.caption, u(u"错误"));

  // A character the code page lacks is no PIN, not a '?'.
  QtPrompter english(Language::English);
  drive({[&](QWidget* w) {
           dialog = w;
           fill(w, "1001", QString::fromUtf16(u"中"));
           clickLater(w, "IDOK");
         },
         [&](QWidget* b) {
           box = boxTexts(b);
           // After the refusal the dialog is cancelled, so run() ends with Cancel.
           thenInDialog(&dialog, [](QWidget* w) { click(w, "IDCANCEL"); })(b);
         }},
        [&] { result = english.AskPin(pin); });
  EXPECT_EQ(result, PromptResult::Cancel);
  EXPECT_EQ(box.text, u(u"密码不能为空。"));
}

TEST(MessageBox, ButtonsAndAnswers) {
  QtPrompter prompter(Language::English);
  BoxAnswer answer = BoxAnswer::Ok;
  dialogtest::BoxTexts texts;
  // Clicking Retry returns Retry; in the next call, closing the box without a button returns
  // Cancel.
  drive({[&](QWidget* w) {
          texts = boxTexts(w);
          click(w, "IDRETRY");
        }},
        [&] { answer = prompter.Message(u"Try again?", u"Error", BoxIcon::Error, BoxButtons::RetryCancel); });
  EXPECT_EQ(answer, BoxAnswer::Retry);
  EXPECT_EQ(texts.caption, QStringLiteral("Error"));
  EXPECT_EQ(texts.text, QStringLiteral("Try again?"));
  drive({[&](QWidget* w) { w->close(); }},
        [&] { answer = prompter.Message(u"Try again?", u"Error", BoxIcon::Error, BoxButtons::RetryCancel); });
  EXPECT_EQ(answer, BoxAnswer::Cancel);
  // Yes/No: Yes is the default of a message, No of a consent question,
  // so Enter there refuses.
  QString defaultButton;
  drive({[&](QWidget* w) {
          // Records the default button's object name before answering.
          defaultButton = qobject_cast<QMessageBox*>(w)->defaultButton()->objectName();
          click(w, "IDNO");
        }},
        [&] { answer = prompter.Message(u"Go?", u"Info", BoxIcon::Warning, BoxButtons::YesNo); });
  EXPECT_EQ(answer, BoxAnswer::No);
  EXPECT_EQ(defaultButton, QStringLiteral("IDYES"));
  for (const char* name : {"IDNO", "IDYES"}) {
    // consent starts opposite the expected answer, so a value left unwritten would fail.
    bool consent = std::string(name) == "IDNO";
    drive({[&](QWidget* w) { click(w, name); }}, [&] { consent = prompter.AskConsent(u"Go?", u"Info"); });
    EXPECT_EQ(consent, std::string(name) == "IDYES") << name;
  }
  bool consent = true;
  drive({[&](QWidget* w) {
          defaultButton = qobject_cast<QMessageBox*>(w)->defaultButton()->objectName();
          // Return presses the default button, which for a consent question is No.
          QTest::keyClick(w, Qt::Key_Return);
        }},
        [&] { consent = prompter.AskConsent(u"Go?", u"Info"); });
  EXPECT_EQ(defaultButton, QStringLiteral("IDNO"));
  EXPECT_FALSE(consent);
}

TEST(SaveDialog, ReportsThePathAndTheFilterInUse) {
  QtPrompter prompter(Language::English);
  QTemporaryDir scratch;  // no file there: no question about replacing one
  const QString folder = scratch.path();
  const std::vector<FileFilter> filters{{u"Certificate file(*.cer)", u"*.cer"}, {u"All file(*.*)", u"*.*"}};
  struct Case {
    int filter;
    const char* name;
  };
  // One case per filter; the paths below show that the returned path is the typed name in the
  // chosen folder, with no suffix added by the prompter.
  for (const Case c : {Case{0, "velk-export-a"}, Case{1, "velk-export-b.der"}}) {
    std::optional<FileChoice> choice;
    drive({[&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Save certificate "));
            EXPECT_EQ(dialog->nameFilters(), QStringList({"Certificate file(*.cer)", "All file(*.*)"}));
            dialog->setDirectory(folder);
            dialog->selectNameFilter(dialog->nameFilters()[c.filter]);
            // As a user does: the name typed, then Save.
            QTimer::singleShot(0, dialog, [dialog, c] {
              dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QString::fromLatin1(c.name));
              auto* box = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
              box->button(QDialogButtonBox::Save)->click();
            });
          }},
          [&] { choice = prompter.ChooseSaveFile(u"Save certificate ", filters); });
    ASSERT_TRUE(choice) << c.name;
    EXPECT_EQ(choice->filter, static_cast<size_t>(c.filter));
    EXPECT_EQ(choice->path, (folder + "/" + c.name).toStdString());
  }
  std::optional<FileChoice> cancelled;
  // Rejecting the dialog from a timer gives nullopt.
  drive({[](QWidget* w) { QTimer::singleShot(0, w, [w] { qobject_cast<QDialog*>(w)->reject(); }); }},
        [&] { cancelled = prompter.ChooseSaveFile(u"Save certificate ", filters); });
  EXPECT_FALSE(cancelled);
}

TEST(AboutBox, TextsByLanguage) {
  // The version is added in parentheses only when it is non-empty, and its place in the text
  // differs by language.
  EXPECT_EQ(AboutText(Language::English, u"2.1.0.15"), u"VELK ZPH(v2.1.0.15)\n\rVELK");
  EXPECT_EQ(AboutText(Language::English, u""), u"VELK ZPH\n\rVELK");
  EXPECT_EQ(AboutText(Language::Chinese, u"2.1.0.15"), u"VELK\n\rVELK 数字证书客户端(v2.1.0.15)");
  EXPECT_EQ(AboutText(Language::Chinese, u""), u"VELK\n\rVELK 数字证书客户端");
  // The object name differs by language: 111 for Chinese, 109 for English.
  CVELKAboutDlg zh(Language::Chinese, u"1.0");
  EXPECT_EQ(zh.objectName(), QStringLiteral("111"));
  EXPECT_EQ(zh.windowTitle(), u(u"VELK-关于"));
  CVELKAboutDlg en(Language::English, u"1.0");
  EXPECT_EQ(en.objectName(), QStringLiteral("109"));
  EXPECT_EQ(en.windowTitle(), QStringLiteral("VELK-About"));
}

TEST(DesktopTrayBinding, MenuCommandsAndTheFallbackWithoutATray) {
  std::vector<uint32_t> commands;
  // The callback records each command id the menu sends.
  DesktopTray tray(Language::Chinese, {{}, [&](uint32_t c) { commands.push_back(c); }});
  const QList<QAction*> actions = tray.menu()->actions();
  ASSERT_EQ(actions.size(), 4);  // three commands and the separator before Exit
  EXPECT_EQ(actions[0]->text(), u(u"配      置"));
  EXPECT_EQ(actions[1]->text(), u(u"在线升级"));
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(actions[3]->text(), u(u"退      出"));
  // Triggering each non-separator action sends the commands in menu order.
  for (QAction* a : actions) {
    if (!a->isSeparator()) a->trigger();
  }
  const std::vector<uint32_t> expected{kTrayConfig, kTrayUpdate, kTrayExit};
  EXPECT_EQ(commands, expected);
  // The offscreen platform has no tray; balloons then take the fallback.
  EXPECT_FALSE(tray.Add(u"VELK"));
  EXPECT_NE(tray.route(), BalloonRoute::Tray);
  tray.Balloon(u"UKey A is inserted!", u"");
  tray.Remove();
}

}  // namespace
}  // namespace tessmoor::app

// Same start-up as the window test: listing needs no QApplication, and offscreen is the default
// platform.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
