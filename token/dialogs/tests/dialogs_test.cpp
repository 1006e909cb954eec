// The four functions driven offscreen from a host whose main thread runs the
// QApplication (the key manager's case), with libylvane.so loaded by path.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QLineEdit>
#include <QRawFont>
#include <QScreen>

#include <cstring>
#include <string>
#include <vector>

#include "qtbase/dialog_font.h"
#include "skf/skf_results.h"
#include "ui/texts.h"
#include "window_driver.h"
#include "ylvane_library.h"

namespace {

using dialogtest::boxTexts;
using dialogtest::click;
using dialogtest::typeInto;
using dialogtest::WindowDriver;
namespace texts = ylvane::texts;

// Shorthand for UTF-8 literals such as the Chinese captions.
QString u(const char* utf8) { return QString::fromUtf8(utf8); }

class YlvaneDialogs : public ::testing::Test {
 protected:
  // Loads the library once for the whole suite; a failed load stops it with dlerror's text.
  static void SetUpTestSuite() { ASSERT_TRUE(lib().load()) << dlerror(); }
  static dialogtest::YlvaneLibrary& lib() {
    static dialogtest::YlvaneLibrary library;
    return library;
  }

  // Runs call with the driver answering its windows; checks every step ran
  // and no other window came.
  template <typename Call>
  void drive(std::vector<WindowDriver::Step> steps, Call call) {
    // Counted before the steps are moved into the driver.
    const int count = static_cast<int>(steps.size());
    WindowDriver driver(std::move(steps));
    // Attached before the call, because each call blocks until its dialogs are answered.
    driver.attach();
    call();
    // Stopped before the checks so that its counts are final.
    driver.stop();
    EXPECT_EQ(driver.stepsDone(), count);
    // The streamed message is evaluated only on failure, that is when the list is not empty, so
    // front() is safe.
    EXPECT_TRUE(driver.extraWindows().empty()) << driver.extraWindows().front();
  }
};

// ---- selection -----------------------------------------------------------

struct SelectCase {
  const char* name;
  std::vector<std::string> labels;  // GBK
  // Passed as given, independent of labels.size(), so negative and oversized counts can be tried.
  int32_t count;
  // When fewer than shownCount entries are given, only the first and last are compared.
  std::vector<QString> shown;  // entries the list shows (all, or the first few)
  int shownCount;
  // Ends the dialog: a click, a selection before OK, or a plain close.
  std::function<void(QWidget*)> answer;
  uint32_t result;
  int32_t index;  // expected index afterwards (77 = untouched)
};

TEST_F(YlvaneDialogs, SelectLabelAnswers) {
  const auto ok = [](QWidget* w) { click(w, "IDOK"); };
  std::vector<std::string> many;
  // More labels than the list takes; the cut to 128 entries is checked below.
  for (int i = 0; i < 200; ++i) many.push_back("Token " + std::to_string(i));
  const std::vector<std::string> three{"KEY A", "KEY B", "KEY C"};
  // "设备" and "中文" in GBK.
  const std::vector<std::string> gbk{"\xC9\xE8\xB1\xB8 1", "\xD6\xD0\xCE\xC4"};
  // index starts at 77 in each case, so a refused call shows it untouched. A negative count runs
  // the label loop zero times, so the list is empty and OK returns the combo box's current index
  // of -1 with SAR_OK.
  const SelectCase cases[] = {
      {"ok untouched", three, 3, {"KEY A", "KEY B", "KEY C"}, 3, ok, SAR_OK, 0},
      {"cancel", three, 3, {"KEY A", "KEY B", "KEY C"}, 3, [](QWidget* w) { click(w, "IDCANCEL"); }, SAR_FAIL, 77},
      {"closed", three, 3, {"KEY A", "KEY B", "KEY C"}, 3, [](QWidget* w) { w->close(); }, SAR_FAIL, 77},
      {"second chosen", three, 3, {"KEY A", "KEY B", "KEY C"}, 3,
       [](QWidget* w) {
         // The combo box is found by its object name 5002; picking the second entry before OK
         // makes the returned index 1.
         w->findChild<QComboBox*>("5002")->setCurrentIndex(1);
         click(w, "IDOK");
       },
       SAR_OK, 1},
      {"empty list", {}, 0, {}, 0, ok, SAR_OK, -1},
      {"negative count", three, -4, {}, 0, ok, SAR_OK, -1},
      {"200 labels cut to 128", many, 200, {"Token 0", "Token 127"}, 128,
       [](QWidget* w) {
         // 127 is the last entry left after the cut.
         w->findChild<QComboBox*>("5002")->setCurrentIndex(127);
         click(w, "IDOK");
       },
       SAR_OK, 127},
      {"gbk labels", gbk, 2, {u("设备 1"), u("中文")}, 2, ok, SAR_OK, 0},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // For the empty case data() may be null, which the function accepts because the count is not
    // positive.
    std::vector<char*> pointers;
    for (const std::string& l : c.labels) pointers.push_back(const_cast<char*>(l.c_str()));
    int32_t index = 77;
    uint32_t result = 0;
    QStringList listed;
    QString caption;
    // The single step records what the dialog shows and only then gives the case's answer.
    drive({[&](QWidget* w) {
            caption = w->windowTitle();
            auto* list = w->findChild<QComboBox*>("5002");
            ASSERT_NE(list, nullptr);
            for (int i = 0; i < list->count(); ++i) listed << list->itemText(i);
            // A nonempty list starts on its first entry; an empty one has no current entry.
            EXPECT_EQ(list->currentIndex(), listed.isEmpty() ? -1 : 0);
            EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
            EXPECT_FALSE(w->windowIcon().isNull());
            c.answer(w);
          }},
          [&] { result = lib().selectLabel(pointers.data(), c.count, &index); });
    EXPECT_EQ(caption, u(texts::kSelectCaption));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(listed.size(), c.shownCount);
    // When every shown entry is listed, the whole list is compared; otherwise, as for 128 of 200,
    // only its ends are.
    if (c.shown.size() == static_cast<size_t>(c.shownCount)) {
      EXPECT_EQ(listed, QStringList(c.shown.begin(), c.shown.end()));
    } else if (!c.shown.empty()) {
      EXPECT_EQ(listed.front(), c.shown.front());
      EXPECT_EQ(listed.back(), c.shown.back());
    }
  }
}

// Missing pointers are refused before any dialog shows.
TEST_F(YlvaneDialogs, MissingPointersAreRefused) {
  // Preset values show that a refused call writes nothing.
  int32_t index = 5;
  // No window driver is attached here, so these calls must return without showing any dialog.
  EXPECT_EQ(lib().selectLabel(nullptr, 2, &index), SAR_FAIL);
  EXPECT_EQ(index, 5);
  char label[] = "KEY";
  char* labels[] = {label};
  EXPECT_EQ(lib().selectLabel(labels, 1, nullptr), SAR_FAIL);
  uint8_t pin[9] = {};
  int32_t length = -1;
  EXPECT_EQ(lib().getUserPin(nullptr, &length), SAR_FAIL);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(lib().getUserPin(pin, nullptr), SAR_FAIL);
}

// With the CJK font of install-deps the dialog units are 7 x 15 pixels, so
// the templates come out at the size Windows gives them.
TEST_F(YlvaneDialogs, DialogsHaveTheirTemplateSize) {
  if (QFontInfo(velk::qtbase::dialogFont()).family() != QStringLiteral("WenQuanYi Micro Hei")) {
    GTEST_SKIP() << "another CJK font gives other pixel sizes";
  }
  QSize select, pin;
  QRect ok;
  char label[] = "KEY";
  char* labels[] = {label};
  int32_t index = 0;
  uint8_t buffer[16] = {};
  int32_t length = 0;
  // One step per dialog, in the order the two calls show them.
  drive({[&](QWidget* w) {
           select = w->size();
           ok = dialogtest::button(w, "IDOK")->geometry();
           click(w, "IDOK");
         },
         [&](QWidget* w) {
           pin = w->size();
           click(w, "IDCANCEL");
         }},
        [&] {
          lib().selectLabel(labels, 1, &index);
          lib().getUserPin(buffer, &length);
        });
  // Pixel values follow DialogUnits with 7 x 15 units: a horizontal count times 7 / 4 and a
  // vertical one times 15 / 8, each rounded down.
  EXPECT_EQ(select, QSize(327, 151));
  EXPECT_EQ(pin, QSize(323, 129));
  EXPECT_EQ(ok, QRect(57, 112, 87, 26));
}

// ---- PIN -----------------------------------------------------------------

constexpr const char* kCancel = "\x01" "cancel";

struct PinCase {
  const char* name;
  std::vector<QString> typed;  // one entry per dialog run; kCancel cancels
  uint32_t result;
  std::string pin;  // GBK bytes returned (empty: buffer untouched)
};

TEST_F(YlvaneDialogs, GetUserPinAnswers) {
  // Starts with a control byte, so it cannot match any text a case types.
  const QString cancel = QString::fromLatin1(kCancel);
  // Lengths count GBK bytes: two Chinese characters are four bytes and accepted, while five are
  // ten bytes and refused. The case that types ten digits expects eight back, so the edit limits
  // what is typed.
  const PinCase cases[] = {
      {"two bytes", {"ab"}, SAR_OK, "ab"},
      {"eight bytes", {"12345678"}, SAR_OK, "12345678"},
      {"typing stops at eight", {"1234567890"}, SAR_OK, "12345678"},
      {"one byte then two", {"1", "12"}, SAR_OK, "12"},
      {"empty then four", {"", "1234"}, SAR_OK, "1234"},
      {"chinese counts gbk bytes", {u("中文")}, SAR_OK, "\xD6\xD0\xCE\xC4"},
      {"five chinese are ten bytes", {u("一二三四五"), cancel}, SAR_FAIL, ""},
      {"cancel", {cancel}, SAR_FAIL, ""},
      {"wrong then cancel", {"1", cancel}, SAR_FAIL, ""},
      // A character GBK lacks would reach the caller as '?': refused, and
      // the dialog asks again.
      {"emoji then ascii", {u("ab\U0001F600" "12"), "ab12"}, SAR_OK, "ab12"},
      {"emoji alone then cancel", {u("\U0001F600\U0001F600"), cancel}, SAR_FAIL, ""},
      {"question mark itself is fine", {"ab?12"}, SAR_OK, "ab?12"},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WindowDriver::Step> steps;
    std::vector<QString> captions;
    std::vector<dialogtest::BoxTexts> boxes;
    // Each typed entry is one dialog run. Every entry but the last must be refused for its length,
    // so a step answering the length box follows it.
    for (size_t i = 0; i < c.typed.size(); ++i) {
      const QString typed = c.typed[i];
      // typed is captured by value because the steps run only after this loop has ended.
      steps.push_back([&, typed](QWidget* w) {
        captions.push_back(w->windowTitle());
        auto* edit = w->findChild<QLineEdit*>("5003");
        ASSERT_NE(edit, nullptr);
        // Each rerun opens a fresh dialog with an empty field.
        EXPECT_TRUE(edit->text().isEmpty());
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
        if (typed == cancel) {
          click(w, "IDCANCEL");
          return;
        }
        typeInto(w, "5003", typed);
        click(w, "IDOK");
      });
      const bool wrongLength = i + 1 < c.typed.size();
      if (wrongLength) {
        steps.push_back([&](QWidget* w) {
          boxes.push_back(boxTexts(w));
          click(w, "IDOK");
        });
      }
    }
    uint8_t buffer[16];
    // The 0xA5 fill and the length of -7 reveal any write: on success only the PIN and its
    // terminator may change, and on failure nothing may.
    std::memset(buffer, 0xA5, sizeof buffer);
    int32_t length = -7;
    uint32_t result = 0;
    drive(std::move(steps), [&] { result = lib().getUserPin(buffer, &length); });
    EXPECT_EQ(result, c.result);
    for (const QString& caption : captions) EXPECT_EQ(caption, u(texts::kPinCaption));
    // One length box for each refused entry.
    EXPECT_EQ(boxes.size(), c.typed.size() - 1);
    for (const auto& box : boxes) {
      EXPECT_EQ(box.caption, u("提示"));
      EXPECT_EQ(box.text, u(texts::kPinLengthError));
      EXPECT_EQ(box.buttons, std::vector<QString>{u("确定")});
    }
    if (c.result == SAR_OK) {
      EXPECT_EQ(length, static_cast<int32_t>(c.pin.size()));
      // size + 1 bytes are compared so that the terminating zero is checked too.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), c.pin.size() + 1),
                std::string(c.pin.c_str(), c.pin.size() + 1));
      // The byte after the terminator still holds the fill, so no more than size + 1 bytes were
      // copied.
      EXPECT_EQ(buffer[c.pin.size() + 1], 0xA5);
    } else {
      EXPECT_EQ(length, -7);
      for (uint8_t b : buffer) EXPECT_EQ(b, 0xA5);
    }
  }
}

// ---- status words --------------------------------------------------------

struct StatusCase {
  int32_t status;
  QString text;
  std::vector<QString> buttons;
  // Object name of the button the step clicks.
  const char* press;
  uint32_t result;
};

TEST_F(YlvaneDialogs, PrintStatusAnswers) {
  const QString locked = u(texts::kPinLocked);
  const QString failed = u(texts::kPinFailed);
  const std::vector<QString> ok{u("确定")};
  const std::vector<QString> yesNo{u("是(&Y)"), u("否(&N)")};
  // Yes on the retry question gives SAR_FAIL and No gives SAR_OK; every box with only OK gives
  // SAR_OK.
  const StatusCase cases[] = {
      {0x6983, locked, ok, "IDOK", SAR_OK},
      {0x63C0, locked, ok, "IDOK", SAR_OK},
      {0x63C3, u("PIN口令错误, 还可尝试:3次, 是否重试?"), yesNo, "IDYES", SAR_FAIL},
      {0x63C3, u("PIN口令错误, 还可尝试:3次, 是否重试?"), yesNo, "IDNO", SAR_OK},
      {0x63CF, u("PIN口令错误, 还可尝试:15次, 是否重试?"), yesNo, "IDNO", SAR_OK},
      {0, failed, ok, "IDOK", SAR_OK},
      {0x6A88, failed, ok, "IDOK", SAR_OK},
      {0x63D0, failed, ok, "IDOK", SAR_OK},
  };
  for (const StatusCase& c : cases) {
    // The trace shows the status in hex and the button, since several cases share a status.
    SCOPED_TRACE(testing::Message() << std::hex << c.status << " " << c.press);
    dialogtest::BoxTexts box;
    uint32_t result = 0;
    drive({[&](QWidget* w) {
            box = boxTexts(w);
            click(w, c.press);
          }},
          [&] { result = lib().printStatus(c.status); });
    EXPECT_EQ(box.caption, u("提示"));
    EXPECT_EQ(box.text, c.text);
    EXPECT_EQ(box.buttons, c.buttons);
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(YlvaneDialogs, ClosingTheRetryQuestionAnswersNo) {
  // Starts at SAR_FAIL, so only an answer of No can turn it into SAR_OK.
  uint32_t result = SAR_FAIL;
  drive({[](QWidget* w) { w->close(); }}, [&] { result = lib().printStatus(0x63C2); });
  EXPECT_EQ(result, SAR_OK);
}

// ---- processing window ---------------------------------------------------

QWidget* processingWindow() {
  // Searched by object name among the top-level widgets; null when none is open.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->objectName() == QStringLiteral("5002")) return w;
  }
  return nullptr;
}

TEST_F(YlvaneDialogs, ProcessingWindowShownKeptAndDestroyed) {
  EXPECT_EQ(lib().processing(1), SAR_OK);  // nothing shown: nothing to do
  EXPECT_EQ(processingWindow(), nullptr);

  EXPECT_EQ(lib().processing(0), SAR_OK);
  QWidget* first = processingWindow();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(first->windowFlags() & Qt::FramelessWindowHint);
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // Centred on the available screen area, allowing two pixels of Manhattan distance for rounding.
  EXPECT_LE((first->frameGeometry().center() - screen.center()).manhattanLength(), 2);

  EXPECT_EQ(lib().processing(0), SAR_OK);  // a second show keeps the first
  EXPECT_EQ(processingWindow(), first);
  int shown = 0;
  // Counts every window with that name, hidden ones included, so a second window left behind would
  // show here.
  for (QWidget* w : QApplication::topLevelWidgets()) shown += w->objectName() == "5002";
  EXPECT_EQ(shown, 1);

  EXPECT_EQ(lib().processing(1), SAR_OK);
  EXPECT_EQ(processingWindow(), nullptr);
  // Destroying again with nothing shown still succeeds.
  EXPECT_EQ(lib().processing(1), SAR_OK);
  EXPECT_EQ(processingWindow(), nullptr);
}

// ---- font ----------------------------------------------------------------

// Every character of the dialogs' texts has a glyph in the font Qt resolves
// for them, so a missing CJK font fails here instead of showing boxes.
TEST_F(YlvaneDialogs, FontHasEveryGlyph) {
  // Resolved for the Simplified Chinese writing system, the same one dialogFont's fallback
  // searches.
  const QRawFont font =
      QRawFont::fromFont(velk::qtbase::dialogFont(), QFontDatabase::SimplifiedChinese);
  ASSERT_TRUE(font.isValid());
  for (const char* text : texts::all()) {
    // Checked per code point, so a character outside the BMP is tested whole and not as surrogate
    // halves.
    for (const uint c : QString::fromUtf8(text).toUcs4()) {
      EXPECT_TRUE(font.supportsCharacter(c))
          << "U+" << std::hex << c << " in " << text << " (" << font.familyName().toStdString()
          << ")";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests returns before a QApplication is made, so listing needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // An overwrite flag of 0 keeps any platform already set in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Made before the tests run, so every library call finds this QApplication and does not start
  // the library's own GUI thread.
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
