/*
 * Checks caller-supplied C strings and returns a view of the text when its length is in range.
 */
#include "caller_text.h"

#include "kiv_log.h"
#include "skf/skf_results.h"

#include <cstring>
#include <string>

namespace pemberx {

std::uint32_t CheckCallerText(const char* text, std::size_t minLen, std::size_t maxLen,
                              std::string_view what, std::string_view& out) {
  if (text == nullptr) {
    KIV_LOG_ERROR(std::string(what) + " == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  // strnlen stops at maxLen + 1. A 40-byte name checked against 32 measures 33 and is refused
  // without reading further.
  const std::size_t length = ::strnlen(text, maxLen + 1);
  if (length < minLen || length > maxLen) {
    KIV_LOG_ERROR(std::string(what) + " length", static_cast<std::uint32_t>(length));
    return SAR_INDATALENERR;
  }
  out = std::string_view(text, length);
  return SAR_OK;
}

}  // namespace pemberx
