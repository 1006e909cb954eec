// The suite's message box: caption "提示" and Chinese button texts, as the
// Chinese dialog resources show them.
#ifndef VELK_DIALOGS_QTBASE_MESSAGE_BOX_H
#define VELK_DIALOGS_QTBASE_MESSAGE_BOX_H

#include <QString>

namespace velk::qtbase {

enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

// Shows a modal box without owner and waits for the answer. Closing a Yes/No
// box answers No. Call on the GUI thread.
MessageAnswer showMessage(const QString& text, MessageButtons buttons);

// The texts of the box, for the font check.
inline constexpr const char* kMessageCaption = "提示";
inline constexpr const char* kButtonOk = "确定";
inline constexpr const char* kButtonYes = "是(&Y)";
inline constexpr const char* kButtonNo = "否(&N)";

}  // namespace velk::qtbase

#endif
