// Fixed Windows drive paths mapped into the system root (velk_map_path).
#ifndef VELK_PLATFORM_CORE_PATH_MAP_H
#define VELK_PLATFORM_CORE_PATH_MAP_H

#include <string>

namespace velk {

// The folder that stands in for a drive: "<root>/<letter in lower case>".
std::string driveFolder(char letter);

}  // namespace velk

#endif
