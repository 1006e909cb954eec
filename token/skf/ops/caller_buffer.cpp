/*
 * Checks and fills caller output buffers. CheckCapacity compares the needed length with the stated
 * one, HandOut copies only after that check passes, and StageBuffer makes a wiped staging buffer
 * for ReceiveAndHandOut, reporting a failed allocation as false.
 */
#include "caller_buffer.h"

#include "kiv_log.h"
#include "skf/skf_results.h"

#include <algorithm>
#include <new>
#include <string>

namespace pemberx {

std::uint32_t CheckCapacity(std::uint32_t needed, std::uint32_t* pulLen, std::string_view what) {
  // An exact fit passes: needed 32 with *pulLen 32 returns SAR_OK.
  if (needed <= *pulLen) return SAR_OK;
  KIV_LOG_ERROR(std::string(what) + " buffer too small", *pulLen);
  *pulLen = needed;
  return SAR_BUFFER_TOO_SMALL;
}

std::uint32_t HandOut(std::span<const std::uint8_t> bytes, std::uint8_t* out,
                      std::uint32_t* pulLen, std::string_view what) {
  const auto needed = static_cast<std::uint32_t>(bytes.size());
  if (const std::uint32_t rv = CheckCapacity(needed, pulLen, what); rv != SAR_OK) return rv;
  std::copy(bytes.begin(), bytes.end(), out);
  *pulLen = needed;
  return SAR_OK;
}

bool StageBuffer(std::size_t size, std::optional<WipedBuffer>& staged) {
  try {
    staged.emplace(size);
    return true;
  } catch (const std::bad_alloc&) {
    KIV_LOG_ERROR("staging buffer->malloc", static_cast<std::uint32_t>(size));
    return false;
  }
}

}  // namespace pemberx
