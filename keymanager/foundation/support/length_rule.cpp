/*
 * Writes the length-query and short-buffer log lines of the output rule, and gives the byte
 * CopyOut that logs only refusals.
 */
#include "foundation/support/length_rule.h"

#include "foundation/support/log_file.h"

namespace tessmoor {

void LogOutLength(const LengthLog& log, bool tooSmall, uint32_t reported, uint32_t capacity,
                  int line) {
  const char* text = tooSmall ? log.tooSmall : log.query;
  // A null tag, or a null text for the case at hand, skips the line.
  if (log.tag == nullptr || text == nullptr) return;
  if (tooSmall) {
    CLogFile::GetInstance().WriteErrorLog(log.tag, line, text, reported, capacity);
  } else {
    CLogFile::GetInstance().WriteLog(log.tag, line, text, reported, capacity);
  }
}

KeyManagerResult CopyOut(const char* tag, std::span<const uint8_t> data, uint8_t* out, uint32_t* length,
                         int line) {
  // There is no query text, so a null-buffer length request logs nothing. The line number is
  // passed on so that a refusal carries the caller's line.
  return CopyOut(LengthLog{tag, nullptr, "Buffer is too small! Request length is:0x%x"}, data, out, length, {},
                 line);
}

}  // namespace tessmoor
