// The certificate authority's sites made trusted in the user's zone map
// from the signed list "DN.xml" on the update server. The entries written
// are recorded under the key manager's own key, so that a later list
// removes those it no longer names and the user's own entries are never
// touched.
#ifndef TESSMOOR_APP_TASKS_TRUSTED_SITES_H
#define TESSMOOR_APP_TASKS_TRUSTED_SITES_H

#include "foundation/support/result_codes.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor::app {

inline constexpr const char* kZoneMapKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\";
// HKCU: what this program wrote ("Domains": the domain names, "Ranges": the
// range key names), multi-string values.
inline constexpr const char* kOwnTrustedSitesKey = "Software\\VELK\\VELKUKeyManager\\TrustedSites";
inline constexpr size_t kMaxTrustedSiteEntry = 99;
inline constexpr uint32_t kMaxTrustedSiteList = 1024 * 1024;
inline constexpr uint32_t kFirstRange = 100;

struct TrustedSiteList {
  std::vector<std::string> domains;  // UTF-8
  std::vector<std::string> ranges;
};

// A host name of two or more labels (letters, digits, '-'), a leading "*."
// allowed, at most 99 characters.
bool IsTrustedDomain(std::string_view domain);
// Four IPv4 parts, each a number, "*" or "n-m" (0 to 255); the first is a
// number, so that no range covers every address.
bool IsTrustedRange(std::string_view range);

// Downloads the list and its detached signature "<address>.sig" and reads
// them (ReadDNList).
KeyManagerResult OpenDNList(std::string_view address, TrustedSiteList& list);
// Checks the list's bytes against their signature and the update trust
// anchors, then reads the domain and range texts of those very bytes.
KeyManagerResult ReadDNList(std::span<const uint8_t> body, std::span<const uint8_t> signature,
                            TrustedSiteList& list);

// Writes the valid entries into the zone map and removes the entries this
// program wrote before that the list no longer names. A domain key of the
// user's own is left as it is; ranges go into keys "Range100" upward that
// this program owns or that do not exist. The last registry result.
KeyManagerResult ApplyTrustedSites(const TrustedSiteList& list);

// Both, on the worker thread at start.
KeyManagerResult OnSetTrustedsite(std::string_view address);

}  // namespace tessmoor::app

#endif
