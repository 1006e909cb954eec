// Formatting of one log record.
#include "log_variant.h"

#include <cstdio>

namespace kivlog {
namespace {

// Indexed by level - 1; " WARN" carries a leading space so every word is five characters wide and
// headers line up.
constexpr std::string_view kLevelWords[] = {"FATAL", "ERROR", " WARN", "DEBUG"};

// Levels outside 1..4 can pass WritesLevel only under anyLevel, and then get just the value and
// line end, with no header.
bool HasHeader(int level) { return level >= 1 && level <= 4; }

}  // namespace

// Under upToThreshold with threshold 4, level 5 or 0 is refused; under anyLevel every int passes,
// even negative ones.
bool WritesLevel(const Variant& variant, int level) {
  switch (variant.levels) {
    case LevelPolicy::upToThreshold:
      return level >= 1 && level <= 4 && level <= variant.threshold;
    case LevelPolicy::anyLevel:
      return true;
    case LevelPolicy::debugOnly:
      return level == 4;
  }
  // Reached only for a value outside the three enumerators.
  return false;
}

namespace {

// The file is written as Windows writes text mode: every line feed, also
// those inside a message, becomes CR LF.
void AppendTextMode(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
}

}  // namespace

// Backslash is tried first: "a\\b/c.cpp" yields "b/c.cpp", not "c.cpp".
std::string_view ShortSourceName(std::string_view path) {
  std::size_t cut = path.rfind('\\');
  if (cut == std::string_view::npos) cut = path.rfind('/');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string HexText(std::span<const std::uint8_t> data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(data.size() * 2 + data.size() / 16);
  for (std::size_t i = 0; i < data.size(); ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
    // For 32 bytes: 64 digits with one line feed after byte 16 and none after byte 32.
    if ((i + 1) % 16 == 0 && i + 1 != data.size()) text += '\n';
  }
  return text;
}

std::string FormatRecord(const Variant& variant, TimeOfDay time, int level,
                         std::string_view sourceFile, int sourceLine, std::string_view message,
                         std::uint32_t value) {
  // Checked again here so a direct caller also gets an empty string for a refused level.
  if (!WritesLevel(variant, level)) return {};
  std::string plain;
  if (HasHeader(level)) {
    std::string_view source =
        variant.fixedSourceName != nullptr ? variant.fixedSourceName : ShortSourceName(sourceFile);
    char clock[32];
    std::snprintf(clock, sizeof clock, " [%02d:%02d:%02d][", time.hour, time.minute, time.second);
    plain.reserve(64 + source.size() + message.size());
    // Example record: "DEBUG [12:03:09][x.cpp:42][msg][0x5]" followed by CR LF.
    plain += kLevelWords[level - 1];
    plain += clock;
    plain += source;
    plain += ':';
    plain += std::to_string(sourceLine);
    plain += "][";
    plain += message;
    plain += ']';
  }
  char tail[24];
  // At most "[0x" plus 8 digits, "]\n" and the terminator, 14 bytes, so 24 never truncates.
  std::snprintf(tail, sizeof tail, "[0x%x]\n", variant.valueAlwaysZero ? 0u : value);
  plain += tail;

  std::string record;
  record.reserve(plain.size() + 8);
  // The 8 extra bytes cover a few inserted CRs; a message with more line feeds simply lets the
  // string grow.
  AppendTextMode(record, plain);
  return record;
}

}  // namespace kivlog
