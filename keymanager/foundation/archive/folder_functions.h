// Folders made and deleted, and two small in-place helpers.
#ifndef TESSMOOR_FOUNDATION_ARCHIVE_FOLDER_FUNCTIONS_H
#define TESSMOOR_FOUNDATION_ARCHIVE_FOLDER_FUNCTIONS_H

#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace tessmoor {

// Makes every missing level of a rooted folder path (a drive path or one
// beginning with '/'). True when the folder exists afterwards; false for a
// path that is not rooted or a folder that could not be made.
bool MakeSureDirectoryExists(std::u16string_view folder);

// Turns every '/' of a NUL-terminated text into '\'; a null text is left alone.
void SlashToBackslash(char16_t* text);

// Deletes a folder tree (or a single file): for good when `permanent`, else
// into the user's trash folder ($XDG_DATA_HOME/Trash, or the trash folder at
// the top of the path's own file system when the path lies on another). 0 on
// success, 0x81000004 for an empty path, else the Win32 error code of the
// failure (2 for a path that does not exist, 3 for one that is not rooted).
KeyManagerResult DeleteDirectory(std::u16string_view folder, bool permanent);

// Reverses the bytes in place.
void ReverseBytes(std::span<uint8_t> bytes);

}  // namespace tessmoor

#endif
