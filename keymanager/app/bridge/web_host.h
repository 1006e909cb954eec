/* How a browser reads the host of an http or https address: a domain, an
 * IPv4 address or nothing usable. Browsers take an address in more forms
 * than four decimal parts: a part may be octal ("010" is 8) or hex ("0x0a"),
 * and fewer parts fill the low bytes from the last one ("10.1" is 10.0.0.1,
 * "167772161" is 10.0.0.1). A host whose last label is a number is an
 * address or invalid, never a domain ("1.2.3.4.5", "09.1.2.3" and
 * "a.10" are invalid). The gate and its checks read hosts only through this,
 * so an origin means one address to all of them. */
#ifndef TESSMOOR_APP_BRIDGE_WEB_HOST_H
#define TESSMOOR_APP_BRIDGE_WEB_HOST_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tessmoor::bridge {

enum class HostKind { kDomain, kAddress, kInvalid };

struct WebHost {
  HostKind kind = HostKind::kInvalid;
  uint32_t address = 0;  // for kAddress: the first byte in the high bits
};

// host: the host part of an address without port or brackets (IPv6
// literals are not read here), in any case.
WebHost ReadWebHost(std::string_view host);

// "a.b.c.d" in decimal, as a browser writes the address in an origin.
std::string AddressText(uint32_t address);

}  // namespace tessmoor::bridge

#endif
