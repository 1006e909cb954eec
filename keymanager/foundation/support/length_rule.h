// The output rule of every operation that returns bytes or text: a null
// buffer asks for the length, a short buffer is refused with the length
// needed and nothing written, anything else is written. Each output passes
// its own log texts, and the lines logged carry the caller's line number.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_LENGTH_RULE_H
#define TESSMOOR_FOUNDATION_SUPPORT_LENGTH_RULE_H

#include "foundation/support/result_codes.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace tessmoor {

// Log lines carry the line of the call: each function takes it as a
// default argument, `__builtin_LINE()`, which the compiler fills in where
// the function is called (clang 14, which builds the fuzz targets, has no
// std::source_location).

// What one output logs: `query` (a trace line) when the length is asked,
// `tooSmall` (an error line) when a buffer is refused. Both are printf
// formats given the length reported and then the caller's capacity (a
// format may use only the first); a null text logs nothing.
struct LengthLog {
  const char* tag = nullptr;
  const char* query = nullptr;
  const char* tooSmall = nullptr;
};

// The check before an output that needs `required` units is written;
// `reported` is what a length query or a refusal stores (an operation may
// ask for a fixed length larger than its data). A null `out` stores
// `reported` and answers KMR_SUCCESS; a capacity (*length) below `required`
// stores `reported` and answers KMR_BUFFER_TOO_SMALL; a null `length`
// answers KMR_BAD_ARGUMENT. Empty when the caller goes on to write.
// Writes the query (tooSmall false) or refusal line of `log`.
void LogOutLength(const LengthLog& log, bool tooSmall, uint32_t reported, uint32_t capacity,
                  int line);

inline std::optional<KeyManagerResult> CheckOutLength(const LengthLog& log, uint32_t required, uint32_t reported,
                                                      const void* out, uint32_t* length,
                                                      int line = __builtin_LINE()) {
  if (length == nullptr) return KMR_BAD_ARGUMENT;
  if (out == nullptr) {
    *length = reported;
    LogOutLength(log, false, reported, reported, line);
    return KMR_SUCCESS;
  }
  if (*length < required) {
    const uint32_t capacity = *length;
    *length = reported;
    LogOutLength(log, true, reported, capacity, line);
    return KMR_BUFFER_TOO_SMALL;
  }
  return std::nullopt;
}

inline std::optional<KeyManagerResult> CheckOutLength(const LengthLog& log, uint32_t needed, const void* out,
                                                      uint32_t* length,
                                                      int line = __builtin_LINE()) {
  return CheckOutLength(log, needed, needed, out, length, line);
}

// Copies `data` under the rule and stores `stored` (by default the data's
// size) as the length written.
template <class T>
KeyManagerResult CopyOut(const LengthLog& log, std::span<const T> data, uint32_t reported, T* out, uint32_t* length,
                         std::optional<uint32_t> stored = {},
                         int line = __builtin_LINE()) {
  const auto size = static_cast<uint32_t>(data.size());
  if (const auto answered = CheckOutLength(log, size, std::max(reported, size), out, length, line)) {
    return *answered;
  }
  // The check above has answered a null buffer; said again so that the
  // compiler sees it too.
  if (out == nullptr) return KMR_BAD_ARGUMENT;
  std::copy(data.begin(), data.end(), out);
  *length = stored.value_or(size);
  return KMR_SUCCESS;
}

template <class T>
KeyManagerResult CopyOut(const LengthLog& log, std::span<const T> data, T* out, uint32_t* length,
                         std::optional<uint32_t> stored = {},
                         int line = __builtin_LINE()) {
  return CopyOut(log, data, static_cast<uint32_t>(data.size()), out, length, stored, line);
}

// Bytes without log lines.
inline KeyManagerResult CopyOut(std::span<const uint8_t> data, uint32_t needed, uint8_t* out, uint32_t* length) {
  return CopyOut(LengthLog{}, data, needed, out, length);
}

inline KeyManagerResult CopyOut(std::span<const uint8_t> data, uint8_t* out, uint32_t* length) {
  return CopyOut(data, static_cast<uint32_t>(data.size()), out, length);
}

// Bytes, logging a short buffer under `tag`.
KeyManagerResult CopyOut(const char* tag, std::span<const uint8_t> data, uint8_t* out, uint32_t* length,
                         int line = __builtin_LINE());

}  // namespace tessmoor

#endif
