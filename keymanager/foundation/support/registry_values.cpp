/*
 * Wraps the platform registry. RegKey::Open and RegKey::Create open a key in the 32-bit view,
 * read-only or with full access. The value readers query a value, check its type and size, and
 * return empty on any mismatch. ReadString and ReadBinary ask for the size first, then read into a
 * buffer of that size.
 */
#include "foundation/support/registry_values.h"

#include <vector>

namespace tessmoor {

RegKey RegKey::Open(VELK_HKEY root, const char* subkey) {
  VELK_HKEY raw = nullptr;
  // Any failure yields a default-constructed RegKey, the value that ReadLogSettings tests with
  // !key.
  if (velk_reg_open_key(root, subkey, VELK_KEY_READ | VELK_KEY_WOW64_32KEY, &raw) !=
      VELK_ERROR_SUCCESS) {
    return RegKey();
  }
  return RegKey(raw);
}

RegKey RegKey::Create(VELK_HKEY root, const char* subkey) {
  VELK_HKEY raw = nullptr;
  if (velk_reg_create_key(root, subkey, VELK_KEY_ALL_ACCESS | VELK_KEY_WOW64_32KEY, &raw) !=
      VELK_ERROR_SUCCESS) {
    return RegKey();
  }
  return RegKey(raw);
}

std::optional<uint32_t> ReadDword(VELK_HKEY key, const char* name) {
  uint32_t type = 0;
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  if (velk_reg_query_value(key, name, &type, data, &size) != VELK_ERROR_SUCCESS ||
      type != VELK_REG_DWORD || size != sizeof data) {
    return std::nullopt;
  }
  // The bytes are assembled little-endian: 01 02 00 00 give 0x201 = 513.
  return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
         uint32_t{data[3]} << 24;
}

std::optional<std::string> ReadString(VELK_HKEY key, const char* name) {
  uint32_t type = 0;
  uint32_t size = 0;
  if (velk_reg_query_value(key, name, &type, nullptr, &size) != VELK_ERROR_SUCCESS ||
      (type != VELK_REG_SZ && type != VELK_REG_EXPAND_SZ)) {
    return std::nullopt;
  }
  // One spare zero byte follows the reported size. The text is then cut at the first NUL, so a
  // stored terminator and anything after it drop out.
  std::vector<uint8_t> data(size + 1);
  if (velk_reg_query_value(key, name, &type, data.data(), &size) != VELK_ERROR_SUCCESS) {
    return std::nullopt;
  }
  data.resize(size);
  std::string text(data.begin(), data.end());
  if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

std::optional<std::vector<uint8_t>> ReadBinary(VELK_HKEY key, const char* name, uint32_t maxSize) {
  uint32_t type = 0;
  uint32_t size = 0;
  // A zero-length value, or one over maxSize, is refused before any buffer is allocated.
  if (velk_reg_query_value(key, name, &type, nullptr, &size) != VELK_ERROR_SUCCESS || type != VELK_REG_BINARY ||
      size == 0 || size > maxSize) {
    return std::nullopt;
  }
  std::vector<uint8_t> data(size);
  // The value may change between the two calls: what is read must still fit.
  if (velk_reg_query_value(key, name, &type, data.data(), &size) != VELK_ERROR_SUCCESS || type != VELK_REG_BINARY ||
      size == 0 || size > data.size()) {
    return std::nullopt;
  }
  data.resize(size);
  return data;
}

bool WriteString(VELK_HKEY key, const char* name, const std::string& text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.c_str());
  // The length passed counts the terminating NUL of c_str().
  return velk_reg_set_value(key, name, VELK_REG_SZ, data, static_cast<uint32_t>(text.size() + 1)) ==
         VELK_ERROR_SUCCESS;
}

}  // namespace tessmoor
