// One entry of an update's file list, and the limits of the update
// configuration's texts.
#ifndef TESSMOOR_APP_UPDATE_FILE_INFO_H
#define TESSMOOR_APP_UPDATE_FILE_INFO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor::update {

// Where a file goes (any other value is treated as the program folder).
enum InstallDir : int32_t {
  INSTALL_PROGRAM_FOLDER = 0,
  INSTALL_WINDOWS_FOLDER = 1,
  INSTALL_ZIP_PACKAGE = 2,
  INSTALL_INSTALLER = 255,
};

struct UpdateFileInfo {
  std::u16string URL;      // the configuration's UpdateUrl followed by Name
  std::u16string Name;     // also the name it is stored and copied under
  std::u16string Version;  // informational
  int32_t Size = 0;        // declared size in KB, for the overall progress
  int32_t InstallDir = INSTALL_PROGRAM_FOLDER;
};
using UpdateFileList = std::vector<UpdateFileInfo>;

// Character limits of the configuration's texts (without terminator).
inline constexpr size_t kMaxVersionText = 31;
inline constexpr size_t kMaxUrlText = 255;
inline constexpr size_t kMaxNameText = 127;

// A file name as the list may give it: a plain name that stays inside the
// folder it is joined to (no '/', '\', ':' or NUL, not "." or "..", at most
// 127 characters).
bool IsPlainFileName(std::u16string_view name);

// UTF-8 form of a wide text, for paths, addresses and log lines.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);

}  // namespace tessmoor::update

#endif
