/*
 * Checks file names from the list and converts between UTF-16 and UTF-8. Both conversions give an
 * empty result on empty input or on failure.
 */
#include "app/update/update_file_info.h"

#include "foundation/support/string_convert.h"

namespace tessmoor::update {

bool IsPlainFileName(std::u16string_view name) {
  if (name.empty() || name.size() > kMaxNameText || name == u"." || name == u"..") return false;
  // The view is built with length 4 so that the NUL is part of the set; the literal alone would
  // end before it.
  return name.find_first_of(std::u16string_view(u"/\\:\0", 4)) == std::u16string_view::npos;
}

std::string ToUtf8(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  if (text.empty() || CStringConvert::StringToBinaryInUTF8(text, bytes) != KMR_SUCCESS) return {};
  return std::string(bytes.begin(), bytes.end());
}

std::u16string FromUtf8(std::string_view text) {
  std::u16string wide;
  if (text.empty()) return wide;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  if (CStringConvert::BinaryToStringInUTF8({p, text.size()}, wide) != KMR_SUCCESS) wide.clear();
  return wide;
}

}  // namespace tessmoor::update
