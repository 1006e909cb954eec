// GBK at the interface, UTF-16 inside Qt: the dialogs' texts cross the C
// interface in the GBK code page whatever the process locale is.
#ifndef VELK_DIALOGS_QTBASE_GBK_TEXT_H
#define VELK_DIALOGS_QTBASE_GBK_TEXT_H

#include <QString>

#include <string>
#include <string_view>

namespace velk::qtbase {

// Bytes that are not valid GBK show as U+FFFD, one per bad byte.
QString fromGbk(std::string_view gbk);
// Characters GBK cannot hold become '?', as an ANSI window text does.
std::string toGbk(const QString& text);
// The same conversion, false when some character has no GBK code (the
// text then cannot be given exactly).
bool toGbkExact(const QString& text, std::string* gbk);

}  // namespace velk::qtbase

#endif
