// The software token's records file: its text, read and written whole.
#include "soft_records.h"

#include "store_files.h"

#include <algorithm>
#include <charconv>

namespace halvex {
namespace {

// Writes one "name=value" line. Each value byte below 0x20, DEL or '%' becomes '%' and two
// lower-case hex digits, so a newline in a label is written as "%0a" and cannot end the line
// early. The name is written as it is.
void appendLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.push_back('=');
  for (const char c : value) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b == 0x7f || b == '%') {
      out.push_back('%');
      out += toHex(std::span(&b, 1));
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
}

// Reverses appendLine's escaping. A '%' not followed by two hex digits is kept as it is, for
// example "%zz" or a trailing "%".
std::string unescaped(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto code = value[i] == '%' ? fromHex(value.substr(i + 1, 2)) : std::nullopt;
    if (code && code->size() == 1) {
      out.push_back(static_cast<char>(code->front()));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// The record `name` of `records` (const or not); null when there is none.
template <typename Records>
auto* findRecord(Records& records, std::string_view name) {
  const auto it = std::find_if(records.begin(), records.end(),
                               [&](const SoftRecord& r) { return r.name == name; });
  return it == records.end() ? nullptr : &*it;
}

}  // namespace

std::string toHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const uint8_t b : bytes) {
    // High nibble first, so 0xa5 becomes "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto r = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, out[i], 16);
    // The ptr check makes both characters count, so "a" followed by 'g' fails instead of reading
    // one digit.
    if (r.ec != std::errc() || r.ptr != hex.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

CK_RV readSoftRecords(SoftRecords* records, HeldSoftFile* held) {
  // A missing file or folder leaves `bytes` empty, so the records stay empty with CKR_OK.
  records->clear();
  std::vector<uint8_t> bytes;
  bool found = false;
  if (const CK_RV rv = readSoftFile(kSoftRecordsFile, &bytes, &found, held); rv != CKR_OK) {
    return rv;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!text.empty()) {
    // A last line without '\n' runs to the end of the text.
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t equals = line.find('=');
    // The name ends at the first '=', so a value may hold '='. A line with no '=' is skipped.
    if (equals == std::string_view::npos) continue;
    setSoftRecord(*records, line.substr(0, equals), unescaped(line.substr(equals + 1)));
  }
  return CKR_OK;
}

const std::string* findSoftRecord(const SoftRecords& records, std::string_view name) {
  const SoftRecord* record = findRecord(records, name);
  return record == nullptr ? nullptr : &record->value;
}

void setSoftRecord(SoftRecords& records, std::string_view name, std::string value) {
  // A repeated name overwrites the value but keeps its first position, so the last line wins
  // without reordering.
  if (SoftRecord* record = findRecord(records, name)) {
    record->value = std::move(value);
  } else {
    records.push_back(SoftRecord{std::string(name), std::move(value)});
  }
}

bool writeSoftRecords(const StoreLock& lock, const SoftRecords& records) {
  std::string text;
  // Lines follow the vector's order. replaceSoftFile refuses a lock that is not held.
  for (const SoftRecord& r : records) appendLine(text, r.name, r.value);
  return replaceSoftFile(lock, kSoftRecordsFile,
                         {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace halvex
