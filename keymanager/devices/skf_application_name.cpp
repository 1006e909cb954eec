#include "devices/skf_application_name.h"

#include <cstring>
#include <vector>

namespace tessmoor {

std::optional<std::string> SkfFirstApplicationName(const CGMDeviceProxy& proxy, DEVHANDLE device) {
  if (device == nullptr) return std::nullopt;
  ULONG length = 0;
  if (proxy.Call(&SkfEntryPoints::SKF_EnumApplication, device, nullptr, &length) != SAR_OK ||
      length <= 2) {
    return std::nullopt;
  }
  // One zero byte more than the list, so the first name always ends inside.
  std::vector<char> names(static_cast<size_t>(length) + 1, '\0');
  ULONG capacity = length;
  if (proxy.Call(&SkfEntryPoints::SKF_EnumApplication, device, names.data(), &capacity) != SAR_OK) {
    return std::nullopt;
  }
  const size_t n = strnlen(names.data(), length);
  if (n == 0) return std::nullopt;
  return std::string(names.data(), n);
}

}  // namespace tessmoor
