// What the key manager's log says: its lines are UTF-16LE or narrow, so a
// text is looked for in both forms.
#ifndef TESSMOOR_TESTKIT_LOG_TEXT_H
#define TESSMOOR_TESTKIT_LOG_TEXT_H

#include <cstddef>
#include <string>

namespace tessmoor::testing {

// How often the text stands in the log, in either form.
inline std::size_t LogOccurrences(const std::string& log, const std::string& text) {
  std::string wide;
  for (char ch : text) wide += std::string{ch, '\0'};
  std::size_t count = 0;
  for (const std::string& needle : {text, wide}) {
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
  }
  return count;
}

inline bool LogHolds(const std::string& log, const std::string& text) { return LogOccurrences(log, text) != 0; }

}  // namespace tessmoor::testing

#endif
