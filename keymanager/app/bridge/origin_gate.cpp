// The Origin and Host gate, over the zone map in the user's registry.
#include "app/bridge/origin_gate.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "app/bridge/web_host.h"
#include "velk/registry.h"

namespace tessmoor::bridge {

namespace {

// Opens a registry key read-only in the 32-bit view. On failure it holds null, which callers test
// before use, and it closes the key only when one was opened.
class Key {
 public:
  Key(VELK_HKEY parent, const std::string& path) {
    if (velk_reg_open_key(parent, path.c_str(), VELK_KEY_READ | VELK_KEY_WOW64_32KEY, &key_) != VELK_ERROR_SUCCESS) {
      key_ = nullptr;
    }
  }
  ~Key() {
    if (key_ != nullptr) velk_reg_close_key(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  VELK_HKEY get() const { return key_; }

 private:
  VELK_HKEY key_ = nullptr;
};

bool DwordIs(VELK_HKEY key, const char* name, uint32_t wanted) {
  uint32_t type = 0;
  uint8_t data[4] = {};
  uint32_t size = sizeof data;
  if (velk_reg_query_value(key, name, &type, data, &size) != VELK_ERROR_SUCCESS || type != VELK_REG_DWORD ||
      size != 4) {
    return false;
  }
  // The bytes are assembled little-endian: stored bytes 02 00 00 00 give 2.
  const uint32_t value = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
  return value == wanted;
}

// "*" = 2, or the scheme's own value = 2.
bool MarksTrusted(VELK_HKEY key, const std::string& scheme) {
  // The scheme value is looked up under the scheme's own name, so a key with only "https" set to 2
  // admits https origins but not http ones.
  return DwordIs(key, "*", kTrustedSitesZone) || DwordIs(key, scheme.c_str(), kTrustedSitesZone);
}

// A range text is stored with or without its terminating zero.
std::string StringValue(VELK_HKEY key, const char* name) {
  uint32_t type = 0;
  char data[128] = {};
  uint32_t size = sizeof data;
  if (velk_reg_query_value(key, name, &type, reinterpret_cast<uint8_t*>(data), &size) != VELK_ERROR_SUCCESS ||
      type != VELK_REG_SZ) {
    return {};
  }
  // strnlen stops at the first zero or at the reported size, so a stored terminator is left out; a
  // failed query or a non-string type yields an empty text.
  return std::string(data, strnlen(data, size));
}

// Accepts one to three decimal digits with a value of at most 255: "007" reads as 7, while "256"
// and "0010" fail.
bool ParseNumber(std::string_view text, unsigned& out) {
  if (text.empty() || text.size() > 3) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return out <= 255;
}

// Empty parts are kept. "10..1" splits into "10", "", "1", and "10.1.*." has four parts with the
// last one empty, which the range check then rejects.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool RangeCovers(std::string_view range, std::string_view host) {
  // An IPv6 literal is covered only by its own text.
  if (!host.empty() && host.front() == '[') return EqualsIgnoringCase(range, host);
  const WebHost read = ReadWebHost(host);
  // The host is read the way ReadWebHost reads it, so a written form that it turns into an address
  // is judged by that address.
  if (read.kind != HostKind::kAddress) return false;  // ranges cover addresses, never names
  const std::vector<std::string_view> want = Split(range, '.');
  if (want.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    const unsigned octet = (read.address >> (24 - 8 * i)) & 0xff;
    if (want[i] == "*") continue;
    const size_t dash = want[i].find('-');
    unsigned low = 0;
    unsigned high = 0;
    if (dash == std::string_view::npos) {
      if (!ParseNumber(want[i], low)) return false;
      high = low;
    } else if (!ParseNumber(want[i].substr(0, dash), low) || !ParseNumber(want[i].substr(dash + 1), high)) {
      return false;
    }
    if (octet < low || octet > high) return false;
  }
  return true;
}

std::optional<std::string> TrustedSiteEntry(const WebOrigin& origin) {
  const std::string zoneMap = kZoneMapKey;
  // The host and each domain above it: "a.velk.test", "velk.test", "test".
  // An address is judged by the ranges alone: its trailing parts are no
  // domains ("2.3" must not cover 10.1.2.3).
  std::string_view domain = origin.host;
  // Walks from the full host outward, and the first key that marks the scheme trusted wins,
  // labelled "domain:" plus that name. Bracketed and address hosts skip this walk.
  if (domain.front() != '[' && ReadWebHost(domain).kind == HostKind::kDomain) {
    for (;;) {
      Key key(VELK_HKEY_CURRENT_USER, zoneMap + "\\Domains\\" + std::string(domain));
      if (key.get() != nullptr && MarksTrusted(key.get(), origin.scheme)) return "domain:" + std::string(domain);
      const size_t dot = domain.find('.');
      if (dot == std::string_view::npos) break;
      domain.remove_prefix(dot + 1);
      if (domain.empty()) break;
    }
  }
  Key ranges(VELK_HKEY_CURRENT_USER, zoneMap + "\\Ranges");
  if (ranges.get() == nullptr) return std::nullopt;
  // Subkeys are enumerated from index 0 until enumeration fails. A subkey whose name does not fit
  // the 256-byte buffer is skipped, and the first trusted range covering the host wins.
  for (uint32_t i = 0;; ++i) {
    char name[256];
    uint32_t size = sizeof name;
    const int32_t rc = velk_reg_enum_key(ranges.get(), i, name, &size);
    if (rc == VELK_ERROR_MORE_DATA) continue;
    if (rc != VELK_ERROR_SUCCESS) break;
    Key range(ranges.get(), name);
    if (range.get() == nullptr || !MarksTrusted(range.get(), origin.scheme)) continue;
    if (RangeCovers(StringValue(range.get(), ":Range"), origin.host)) return "range:" + std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> AdmittingEntry(std::optional<std::string_view> originHeader,
                                          const std::optional<WebOrigin>& pageOrigin) {
  if (!originHeader) return std::nullopt;
  const std::optional<WebOrigin> origin = ParseWebOrigin(*originHeader);
  // A present but unreadable Origin is refused here, before any registry lookup.
  if (!origin) return std::nullopt;  // "null", file pages, other schemes
  // An Origin header is the origin alone: nothing after the host and port.
  const std::string_view text = *originHeader;
  if (text.find_first_of("/?#", text.find("://") + 3) != std::string_view::npos) return std::nullopt;
  // The page's own origin is admitted before the zone map is consulted.
  if (pageOrigin && *origin == *pageOrigin) return std::string(kPageEntry);
  return TrustedSiteEntry(*origin);
}

bool HostAllowed(std::string_view hostHeader, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  // The port must match exactly as the suffix: with port 21113 the suffix is ":21113", so a Host
  // without a port, or "localhost:021113", is refused.
  if (hostHeader.size() <= suffix.size() || hostHeader.substr(hostHeader.size() - suffix.size()) != suffix) {
    return false;
  }
  const std::string_view name = hostHeader.substr(0, hostHeader.size() - suffix.size());
  // Only "localhost" ignores case; the two address texts must match byte for byte.
  return name == "127.0.0.1" || name == "[::1]" || EqualsIgnoringCase(name, "localhost");
}

}  // namespace tessmoor::bridge
