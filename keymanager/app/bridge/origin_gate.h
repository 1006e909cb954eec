/* The gate a page passes before its connection is upgraded: the Origin it
 * comes from must be the configured web page's origin or a trusted site of
 * the current user's zone map (HKCU "Software\Microsoft\Windows\
 * CurrentVersion\Internet Settings\ZoneMap\": a "Domains\<domain>" key, which
 * also covers the domain's subdomains, or a "Ranges\RangeN" key whose
 * ":Range" names the address, each with "*" (or the origin's scheme) = 2),
 * and the Host it names must be the loopback address and the bridge's port.
 *
 * The entry that let an origin in is what its sessions are counted under:
 * the configured page is an entry of its own ("page"); a domain key is one
 * entry for all the hosts it covers ("domain:<domain>"), and a range key one
 * for all its addresses ("range:<key name>"). */
#ifndef TESSMOOR_APP_BRIDGE_ORIGIN_GATE_H
#define TESSMOOR_APP_BRIDGE_ORIGIN_GATE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/bridge_settings.h"

namespace tessmoor::bridge {

inline constexpr char kZoneMapKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";
inline constexpr uint32_t kTrustedSitesZone = 2;

// Whether an address range text (an IPv4 address whose parts may be "*" or
// "low-high", or an exact address) covers host, read as a browser reads
// it; a domain is covered by no range.
bool RangeCovers(std::string_view range, std::string_view host);

inline constexpr char kPageEntry[] = "page";

// The zone map's entry that puts origin in the trusted sites; nothing when
// none does.
std::optional<std::string> TrustedSiteEntry(const WebOrigin& origin);

// The entry that lets a page with this Origin header's text in (nothing
// when the header is missing or no entry lets it in); the configured page
// is looked at before the zone map.
std::optional<std::string> AdmittingEntry(std::optional<std::string_view> originHeader,
                                          const std::optional<WebOrigin>& pageOrigin);
inline bool OriginAllowed(std::optional<std::string_view> originHeader, const std::optional<WebOrigin>& pageOrigin) {
  return AdmittingEntry(originHeader, pageOrigin).has_value();
}

// "127.0.0.1:port", "[::1]:port" or "localhost:port".
bool HostAllowed(std::string_view hostHeader, uint16_t port);

}  // namespace tessmoor::bridge

#endif
