/*
 * Matches the text before the first backslash, compared letter by letter without regard to case,
 * against each root's short and long name, and keeps everything after that backslash as the path.
 */
#include "key_argument.h"

#include <cctype>

namespace velkreg {

namespace {

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool parseKeyArgument(std::string_view text, KeyArgument& out) {
  struct Root {
    const char* shortName;
    const char* longName;
    VELK_HKEY key;
  };
  static const Root kRoots[] = {
      {"HKLM", "HKEY_LOCAL_MACHINE", VELK_HKEY_LOCAL_MACHINE},
      {"HKCU", "HKEY_CURRENT_USER", VELK_HKEY_CURRENT_USER},
      {"HKCR", "HKEY_CLASSES_ROOT", VELK_HKEY_CLASSES_ROOT},
  };
  const size_t sep = text.find('\\');
  const std::string_view head = text.substr(0, sep);
  for (const auto& root : kRoots) {
    // The whole head must match, so HKLMX or a leading backslash fails. hkcu\Software gives the
    // current-user root with path Software, and plain HKLM gives an empty path.
    if (sameText(head, root.shortName) || sameText(head, root.longName)) {
      out.root = root.key;
      out.path = sep == std::string_view::npos ? std::string() : std::string(text.substr(sep + 1));
      return true;
    }
  }
  return false;
}

}  // namespace velkreg
