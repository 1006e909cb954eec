// The device libraries' trace log module. One record per call: header,
// value and line end, appended with a single write so that concurrent
// writers never interleave inside a record. The three libraries that carry
// it differ only in the variant descriptor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kivlog {

// Which levels a variant writes, and how.
enum class LevelPolicy {
  upToThreshold,  // levels 1..threshold with their header, nothing else
  anyLevel,       // 1..4 with header; any other level: value and line end only
  debugOnly,      // level 4 only
};

struct Variant {
  const char* windowsPath;     // fixed Windows path of the file, mapped under the system root
  LevelPolicy levels;
  int threshold;               // used by upToThreshold
  bool valueAlwaysZero;        // the value written is always 0
  const char* fixedSourceName; // when set, every record names this source file
  bool hexDump;                // whether the variant offers the hexadecimal dump
};

// "C:\kivlog\kivskflog.log": Pemberx.
extern const Variant kSkfLog;
// "C:\kivlog\kivcsplog.log": the CSP engine.
extern const Variant kCspEngineLog;
// "C:\kivlog\cspshelllog.log": the CSP shell.
extern const Variant kCspShellLog;

// Dumps larger than this log nothing.
inline constexpr std::size_t kHexDumpLimit = 8192;

struct TimeOfDay {
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The part of a source path after its last backslash, else after its last
// slash, else the whole path.
std::string_view ShortSourceName(std::string_view path);

// Upper-case hex digits, a line feed after every 16th byte but the last.
std::string HexText(std::span<const std::uint8_t> data);

// Whether the variant writes records of this level at all.
bool WritesLevel(const Variant& variant, int level);

// The complete record as it reaches the file (CR LF line ends), or an empty
// string when the variant does not write this level.
std::string FormatRecord(const Variant& variant, TimeOfDay time, int level,
                         std::string_view sourceFile, int sourceLine, std::string_view message,
                         std::uint32_t value);

// Formats with the local time and appends to the variant's file when its
// folder exists. Always returns 0; every failure is silent.
int Write(const Variant& variant, int level, const char* sourceFile, int sourceLine,
          std::string_view message, std::uint32_t value);

// Title, line feed and the hex text of `data` as the message of one record;
// nothing for more than kHexDumpLimit bytes or a variant without dumps.
// Always returns 0.
int WriteHex(const Variant& variant, int level, const char* sourceFile, int sourceLine,
             std::string_view title, std::span<const std::uint8_t> data, std::uint32_t value);

}  // namespace kivlog
