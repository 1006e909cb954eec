// Pieces every key manager window shares: the message box with caption,
// icon and buttons in the window's language, the entry of a secret as ANSI
// bytes, and the Qt text of a wide string.
#ifndef TESSMOOR_APP_UI_KM_WIDGETS_H
#define TESSMOOR_APP_UI_KM_WIDGETS_H

#include "app/prompter/prompter.h"
#include "app/texts/km_texts.h"

#include <QString>

#include <string>
#include <string_view>

class QLineEdit;
class QWidget;

namespace tessmoor::app {

inline QString Q(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}
inline QString Q(TextId id, Language language) { return Q(Text(id, language)); }

// A modal box; buttons named IDOK, IDCANCEL, IDRETRY, IDYES, IDNO. Closing
// it answers Cancel (No for a Yes/No box, Ok for a box with one button).
// The first button is the default (Enter), or the second with
// `secondIsDefault`.
BoxAnswer ShowBox(QWidget* parent, std::u16string_view text, std::u16string_view caption, BoxIcon icon,
                  BoxButtons buttons, Language language, bool secondIsDefault = false);

// A password field that keeps at most 31 characters.
QLineEdit* SecretField(QWidget* parent, const char* objectName);

// The field's text as ANSI bytes of at most kMaxPinBytes (cut at a whole
// character); empty when a character has no code in the code page, which
// the dialog then refuses as an empty entry rather than a PIN with '?'.
std::string SecretText(const QLineEdit* field, Language language);

// Wipes and clears a secret.
void Wipe(std::string& secret);

}  // namespace tessmoor::app

#endif
