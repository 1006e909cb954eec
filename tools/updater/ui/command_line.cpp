/*
 * Splits the updater's single command-line text into the four request fields and makes folder
 * texts end in a slash.
 */
#include "ui/command_line.h"

namespace brevlift {

std::optional<UpdateRequest> ParseCommandLine(const std::u16string& text) {
  std::u16string fields[3];
  size_t start = 0;
  for (std::u16string& field : fields) {
    // Each of the first three fields ends at the next '|'; everything after the third, further
    // bars included, becomes currentVersion, so "a|b|c|1.2|x" gives "1.2|x".
    const size_t bar = text.find(u'|', start);
    if (bar == std::u16string::npos) return std::nullopt;
    field = text.substr(start, bar - start);
    start = bar + 1;
  }
  return UpdateRequest{fields[0], fields[1], fields[2], text.substr(start)};
}

std::u16string WithSlash(std::u16string folder) {
  // An empty folder becomes "/"; a trailing backslash is kept as it is.
  if (folder.empty() || (folder.back() != u'/' && folder.back() != u'\\')) folder += u'/';
  return folder;
}

}  // namespace brevlift
