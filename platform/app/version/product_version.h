// A program's product version: a text stamped at build time into the ELF
// section ".velk_product_version" of the program (cmake: velk_stamp_version),
// read back from any file.
#ifndef VELK_PLATFORM_APP_PRODUCT_VERSION_H
#define VELK_PLATFORM_APP_PRODUCT_VERSION_H

#include <filesystem>
#include <string>

namespace velk::version {

inline constexpr const char* kSectionName = ".velk_product_version";
inline constexpr const char* kUnknown = "255.255.255.255";
inline constexpr size_t kMaxLength = 31;

// The stamped text of file (at most 31 characters), or "255.255.255.255"
// when the file is missing, is not ELF or has no such section.
std::string ReadProductVersion(const std::filesystem::path& file);

// The running program's own version.
std::string OwnProductVersion();

}  // namespace velk::version

#endif
