/* The bridge's settings under the key manager's key HKLM
 * "SOFTWARE\VELK\VELKUKeyManager": the port (DWORD "BridgePort", 21113 when
 * missing or out of range) and the web page ("VELKURL", or the default page
 * address the application gives when the value is missing or empty), whose
 * origin the gate lets in. */
#ifndef TESSMOOR_APP_BRIDGE_BRIDGE_SETTINGS_H
#define TESSMOOR_APP_BRIDGE_BRIDGE_SETTINGS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessmoor::bridge {

inline constexpr uint16_t kDefaultBridgePort = 21113;
inline constexpr char kKeyManagerKey[] = "SOFTWARE\\VELK\\VELKUKeyManager";

// A web origin: scheme and host in lower case, an IPv4 address in four
// decimal parts, the port filled in from the scheme when the text names none.
struct WebOrigin {
  std::string scheme;
  std::string host;  // an IPv6 literal keeps its brackets
  uint16_t port = 0;
  bool operator==(const WebOrigin&) const = default;
};

// The origin of an "http://" or "https://" address, or of an Origin
// header's text; nothing for any other scheme, for "null" and for text
// that is not an address (a host whose last label is a number but that is
// no IPv4 address included).
std::optional<WebOrigin> ParseWebOrigin(std::string_view text);

struct BridgeSettings {
  uint16_t port = kDefaultBridgePort;
  std::optional<WebOrigin> pageOrigin;
};

BridgeSettings ReadBridgeSettings(std::string_view defaultPageAddress);

}  // namespace tessmoor::bridge

#endif
