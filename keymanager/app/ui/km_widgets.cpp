/*
 * The message box, PIN field and secret conversion shared by the key manager's dialogs. ShowBox
 * maps a BoxButtons set onto named Qt buttons and maps the clicked one back to a BoxAnswer.
 * SecretField and SecretText work as a pair, turning a typed PIN into code-page bytes that fit
 * kMaxPinBytes.
 */
#include "app/ui/km_widgets.h"

#include "qtbase/dialog_font.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <string.h>

namespace tessmoor::app {

BoxAnswer ShowBox(QWidget* parent, std::u16string_view text, std::u16string_view caption, BoxIcon icon,
                  BoxButtons buttons, Language language, bool secondIsDefault) {
  QMessageBox box(parent);
  box.setFont(velk::qtbase::dialogFont());
  box.setWindowTitle(Q(caption));
  box.setText(Q(text));
  box.setIcon(icon == BoxIcon::Information ? QMessageBox::Information
              : icon == BoxIcon::Warning   ? QMessageBox::Warning
              : icon == BoxIcon::Error     ? QMessageBox::Critical
                                           : QMessageBox::NoIcon);
  const bool zh = language == Language::Chinese;
  auto add = [&](const char* name, const char* english, const char* chinese, QMessageBox::ButtonRole role) {
    QPushButton* b = box.addButton(QString::fromUtf8(zh ? chinese : english), role);
    b->setObjectName(QString::fromLatin1(name));
    return b;
  };
  QPushButton* first = nullptr;
  QPushButton* second = nullptr;
  // The escape button decides what closing the box answers. For an Ok box it is the only button;
  // otherwise it is the second, which maps to Cancel or No below.
  switch (buttons) {
    case BoxButtons::Ok:
      first = add("IDOK", "OK", "确定", QMessageBox::AcceptRole);
      box.setEscapeButton(first);
      break;
    case BoxButtons::RetryCancel:
      first = add("IDRETRY", "&Retry", "重试(&R)", QMessageBox::AcceptRole);
      second = add("IDCANCEL", "Cancel", "取消", QMessageBox::RejectRole);
      box.setEscapeButton(second);
      break;
    case BoxButtons::YesNo:
      first = add("IDYES", "&Yes", "是(&Y)", QMessageBox::YesRole);
      second = add("IDNO", "&No", "否(&N)", QMessageBox::NoRole);
      box.setEscapeButton(second);
      break;
  }
  box.setDefaultButton(secondIsDefault && second != nullptr ? second : first);
  box.exec();
  const bool firstChosen = box.clickedButton() == first;
  switch (buttons) {
    case BoxButtons::Ok:
      return BoxAnswer::Ok;
    case BoxButtons::RetryCancel:
      return firstChosen ? BoxAnswer::Retry : BoxAnswer::Cancel;
    case BoxButtons::YesNo:
      return firstChosen ? BoxAnswer::Yes : BoxAnswer::No;
  }
  return BoxAnswer::Cancel;
}

QLineEdit* SecretField(QWidget* parent, const char* objectName) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(QString::fromLatin1(objectName));
  field->setEchoMode(QLineEdit::Password);
  field->setMaxLength(static_cast<int>(kMaxPinBytes));
  return field;
}

std::string SecretText(const QLineEdit* field, Language language) {
  std::u16string text = field->text().toStdU16String();
  std::string ansi = WideToAnsi(text, language);
  // A round trip through the code page reveals characters it lacks, since they come back as '?'.
  // Such an entry is wiped and returned empty.
  if (AnsiToWide(ansi, language) != text) {
    Wipe(ansi);
    return {};
  }
  // The field limits characters, not bytes, and a Chinese character takes two bytes in code page
  // 936. Characters are therefore dropped from the end until the bytes fit, and each longer copy
  // is wiped first.
  while (ansi.size() > kMaxPinBytes && !text.empty()) {
    text.pop_back();
    Wipe(ansi);
    ansi = WideToAnsi(text, language);
  }
  return ansi;
}

void Wipe(std::string& secret) {
  // explicit_bzero is not removed as a dead store, so the bytes are overwritten before the string
  // is cleared.
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace tessmoor::app
