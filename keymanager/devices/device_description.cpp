/*
 * Reads the token makers' descriptions from the registry. ReadDeviceDescriptions opens the root
 * key under HKLM, collects every subkey name first, then opens each subkey by its full path.
 * ReadOne reads the required SDKName, Manufacturer and DefaultSdkType values and the optional
 * library names. RegKey closes each opened key when it leaves scope, and a subkey that fails to
 * open or read is skipped.
 */
#include "devices/device_description.h"

#include "foundation/support/trace.h"
#include "velk/registry.h"

#include <cstring>
#include <optional>
#include <vector>

namespace tessmoor {
namespace {

constexpr const char* kTag = "CDeviceManager::EnumDevices";

// An open registry key, closed when it goes.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (m_key != nullptr) velk_reg_close_key(m_key);
  }
  // Opens the key read-only with the WOW64 32-bit key flag and returns the registry's code, where
  // 0 means success.
  int32_t Open(VELK_HKEY parent, const std::string& path) {
    return velk_reg_open_key(parent, path.c_str(), VELK_KEY_READ | VELK_KEY_WOW64_32KEY, &m_key);
  }
  VELK_HKEY get() const { return m_key; }

 private:
  VELK_HKEY m_key = nullptr;
};

// A string value of at most `room` bytes with its terminator; the
// registry's error otherwise (a longer value does not fit the field).
int32_t ReadText(VELK_HKEY key, const char* name, size_t room, std::string* text) {
  // The buffer is zero-filled, and size carries the room in and the stored byte count out.
  // strnlen, bounded by that count, stops at the first terminator, so a value stored without one
  // still ends at its length. A value longer than room fails in the registry call itself.
  std::vector<uint8_t> buffer(room, 0);
  uint32_t type = 0;
  uint32_t size = static_cast<uint32_t>(room);
  const int32_t res = velk_reg_query_value(key, name, &type, buffer.data(), &size);
  if (res != 0) return res;
  if (type != VELK_REG_SZ && type != VELK_REG_EXPAND_SZ) return VELK_ERROR_INVALID_PARAMETER;
  text->assign(reinterpret_cast<const char*>(buffer.data()), strnlen(reinterpret_cast<const char*>(buffer.data()), size));
  return 0;
}

int32_t ReadDword(VELK_HKEY key, const char* name, uint32_t* value) {
  uint8_t bytes[4] = {};
  uint32_t type = 0;
  uint32_t size = sizeof bytes;
  const int32_t res = velk_reg_query_value(key, name, &type, bytes, &size);
  if (res != 0) return res;
  // Only a 4-byte DWORD is accepted. Its bytes are assembled low byte first, so 01 00 00 00 gives
  // 1.
  if (type != VELK_REG_DWORD || size != 4) return VELK_ERROR_INVALID_PARAMETER;
  *value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
  return 0;
}

std::optional<DeviceDescription> ReadOne(VELK_HKEY key) {
  DeviceDescription d;
  if (const int32_t res = ReadText(key, "SDKName", 260, &d.sdkName); res != 0) {
    KM_TRACE_ERROR(kTag, "RegQueryValueEx() with VELK_REGKEY_SDKNAME failed! ulRes = 0x%x", res);
    return std::nullopt;
  }
  if (const int32_t res = ReadText(key, "Manufacturer", 260, &d.manufacturer); res != 0) {
    KM_TRACE_ERROR(kTag, "RegQueryValueEx() with VELK_REGKEY_MANUNAME failed!! ulRes = 0x%x", res);
    return std::nullopt;
  }
  if (const int32_t res = ReadDword(key, "DefaultSdkType", &d.defaultType); res != 0) {
    KM_TRACE_ERROR(kTag, "RegQueryValueEx() with VELK_REGKEY_DEFAULTTYPE failed!! ulRes = 0x%x", res);
    return std::nullopt;
  }
  if (d.defaultType != 2 && d.defaultType != 3) {
    KM_TRACE_ERROR(kTag, "The default SDK type is wrong! dwDefaultType = 0x%x", d.defaultType);
    return std::nullopt;
  }
  // Optional values: a failing read leaves them empty.
  const struct {
    const char* name;
    std::string* field;
  } optional[] = {{"CSPName", &d.cspName}, {"P11Image", &d.p11Image}, {"SKFImage", &d.skfImage},
                  {"RZTImage", &d.rztImage}};
  for (const auto& value : optional) {
    // A failed optional read clears the field, whatever ReadText may have left in it.
    if (ReadText(key, value.name, 256, value.field) != 0) value.field->clear();
  }
  return d;
}

}  // namespace

KeyManagerResult ReadDeviceDescriptions(const char* path, std::vector<DeviceDescription>* descriptions) {
  // A null path makes the root the empty string.
  const std::string root = path != nullptr ? path : "";
  KM_TRACE(kTag, "Registry root:%s", root.c_str());
  RegKey key;
  if (const int32_t res = key.Open(VELK_HKEY_LOCAL_MACHINE, root); res != 0) {
    KM_TRACE_ERROR(kTag, "RegOpenKeyEx() failed! ulRes=0x%x", res);
    return static_cast<KeyManagerResult>(res);
  }
  std::vector<std::string> names;
  for (uint32_t index = 0;; ++index) {
    char name[256] = {};
    uint32_t size = sizeof name;
    const int32_t res = velk_reg_enum_key(key.get(), index, name, &size);
    if (res == VELK_ERROR_NO_MORE_ITEMS) break;
    if (res == VELK_ERROR_MORE_DATA) continue;  // longer than a subkey name may be
    if (res != 0) {
      KM_TRACE_ERROR(kTag, "RegQueryInfoKey() failed! ulRes=0x%x", res);
      return static_cast<KeyManagerResult>(res);
    }
    // After the call, size holds the name's length, so the name is copied without its terminator.
    names.emplace_back(name, size);
  }
  // Having no readable subkey at all is an error. Subkeys that all fail to open or read still give
  // success, with nothing added.
  if (names.empty()) {
    KM_TRACE_ERROR(kTag, "RegQueryInfoKey() failed! cSubKeys = 0x%x", 0u);
    return KMR_FAILED;
  }
  for (const std::string& name : names) {
    RegKey sub;
    if (sub.Open(VELK_HKEY_LOCAL_MACHINE, root + "\\" + name) != 0) continue;
    // Results are appended, so descriptions already in the vector are kept.
    if (std::optional<DeviceDescription> d = ReadOne(sub.get())) descriptions->push_back(std::move(*d));
  }
  return KMR_SUCCESS;
}

}  // namespace tessmoor
