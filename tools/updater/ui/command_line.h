// Brevlift's command line: empty, or one text of four fields joined by '|'
// (application file name, update configuration address, program folder,
// current version), split at the first three '|'.
#ifndef VELK_TOOLS_UPDATER_UI_COMMAND_LINE_H
#define VELK_TOOLS_UPDATER_UI_COMMAND_LINE_H

#include <optional>
#include <string>

namespace brevlift {

struct UpdateRequest {
  std::u16string appFile;
  std::u16string configAddress;
  std::u16string programFolder;
  std::u16string currentVersion;
};

// nullopt when the text has fewer than three '|'.
std::optional<UpdateRequest> ParseCommandLine(const std::u16string& text);

// A folder's text with a trailing '/'.
std::u16string WithSlash(std::u16string folder);

}  // namespace brevlift

#endif
