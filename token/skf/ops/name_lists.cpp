/*
 * Checks that a name list from the card ends in a double NUL within its buffer. It then hands out
 * either the length alone or the bytes under the caller-buffer rules.
 */
#include "name_lists.h"

#include "caller_buffer.h"
#include "cos/answers.h"
#include "kiv_log.h"
#include "skf/skf_results.h"

#include <algorithm>

namespace pemberx {

std::uint32_t HandOutNameList(std::span<const std::uint8_t, kNameListSize> list, char* names,
                              std::uint32_t* pulSize, std::string_view sizeOnlyLine) {
  const std::uint32_t length = Kiv_MultiSzLen(list);
  // Zero means no terminating pair was found in the 1024 bytes.
  if (length == 0) {
    KIV_LOG_ERROR("name list without its end", 0);
    return SAR_CARD_STATUS_ERR;
  }
  if (names == nullptr) {
    KIV_LOG_DEBUG(sizeOnlyLine, length);
    *pulSize = length;
    return SAR_OK;
  }
  return HandOut(list.first(length), reinterpret_cast<std::uint8_t*>(names), pulSize, "name list");
}

}  // namespace pemberx
