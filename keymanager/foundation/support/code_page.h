// Conversions between UTF-16 text and the byte encodings the key manager
// meets. The "ANSI code page" is the character set of the user's locale
// (UTF-8 on a normal system); GBK is the Chinese code page 936 of the dialog
// texts. Characters a code page cannot hold are replaced, not reported.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_CODE_PAGE_H
#define TESSMOOR_FOUNDATION_SUPPORT_CODE_PAGE_H

#include <optional>
#include <string>
#include <string_view>

namespace tessmoor {

enum class CodePage { Ansi, Utf8, Gbk };

// The iconv name of a code page; for Ansi the locale's character set, UTF-8
// when the locale names plain ASCII (the C locale) or none at all.
const char* CodePageCharset(CodePage cp);

// Wide text to bytes; unmappable characters become '?' (U+FFFD in UTF-8).
// Empty only when the converter cannot be opened.
std::optional<std::string> WideToCodePage(std::u16string_view text, CodePage cp);

// Bytes to wide text; bytes that are not valid in the code page become
// U+FFFD. Empty only when the converter cannot be opened.
std::optional<std::u16string> CodePageToWide(std::string_view bytes, CodePage cp);

}  // namespace tessmoor

#endif
