// The system root folder that stands in for the Windows drives.
#ifndef VELK_PLATFORM_CORE_SYSTEM_ROOT_H
#define VELK_PLATFORM_CORE_SYSTEM_ROOT_H

#include <string>
#include <string_view>

namespace velk {

// $VELK_ROOT (when set and not empty), else /var/lib/velk; read on each call.
std::string_view systemRoot();

// The root without trailing slashes and with symbolic links resolved when it
// exists, so that two spellings of one folder name the same system.
std::string canonicalSystemRoot();

}  // namespace velk

#endif
