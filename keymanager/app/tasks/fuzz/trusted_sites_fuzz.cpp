// DN.xml from the update server, signed as the server signs it, read
// behind its signature and applied to the zone map of the private root, in
// which the user keeps entries of their own (one of them for a domain the
// seeds name). Whatever the list: the user's entries stay as they were,
// every other entry is a valid domain or range in the trusted zone and is
// recorded as the program's, and an empty list afterwards leaves the
// user's alone. The input is the list's text.
#include "app/tasks/trusted_sites.h"

#include "private_root.h"
#include "update_signer.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

using namespace tessmoor::app;

namespace {

struct Entry {
  std::optional<uint32_t> zone;  // "*"
  std::string range;             // ":Range"
  bool operator==(const Entry&) const = default;
};
using Entries = std::map<std::string, Entry>;

std::string ZonePath(const char* part) { return std::string(kZoneMapKey) + part; }

void SetEntry(const char* part, const std::string& name, uint32_t zone, const std::string& range = {}) {
  VELK_HKEY key = nullptr;
  const uint8_t value[4] = {static_cast<uint8_t>(zone), 0, 0, 0};
  if (velk_reg_create_key(VELK_HKEY_CURRENT_USER, (ZonePath(part) + "\\" + name).c_str(), VELK_KEY_ALL_ACCESS,
                          &key) != 0 ||
      velk_reg_set_value(key, "*", VELK_REG_DWORD, value, 4) != 0 ||
      (!range.empty() && velk_reg_set_value(key, ":Range", VELK_REG_SZ, reinterpret_cast<const uint8_t*>(range.data()),
                                            static_cast<uint32_t>(range.size())) != 0))
    abort();
  velk_reg_close_key(key);
}

Entries Read(const char* part) {
  Entries out;
  VELK_HKEY key = nullptr;
  if (velk_reg_open_key(VELK_HKEY_CURRENT_USER, ZonePath(part).c_str(), VELK_KEY_READ, &key) != 0) return out;
  for (uint32_t i = 0;; ++i) {
    char name[256];
    uint32_t size = sizeof name;
    if (velk_reg_enum_key(key, i, name, &size) != 0) break;
    VELK_HKEY sub = nullptr;
    if (velk_reg_open_key(key, name, VELK_KEY_READ, &sub) != 0) abort();
    Entry entry;
    uint8_t zone[4];
    uint32_t type = 0, length = sizeof zone;
    if (velk_reg_query_value(sub, "*", &type, zone, &length) == 0 && type == VELK_REG_DWORD && length == 4)
      entry.zone = static_cast<uint32_t>(zone[0] | zone[1] << 8 | zone[2] << 16 | zone[3] << 24);
    char range[256];
    length = sizeof range;
    if (velk_reg_query_value(sub, ":Range", &type, reinterpret_cast<uint8_t*>(range), &length) == 0)
      entry.range.assign(range, length);
    velk_reg_close_key(sub);
    out[name] = entry;
  }
  velk_reg_close_key(key);
  return out;
}

// The names the program recorded as its own (multi-string).
std::set<std::string> Recorded(const char* value) {
  std::set<std::string> names;
  VELK_HKEY key = nullptr;
  if (velk_reg_open_key(VELK_HKEY_CURRENT_USER, kOwnTrustedSitesKey, VELK_KEY_READ, &key) != 0) return names;
  std::string data(64 * 1024, '\0');
  uint32_t type = 0, length = static_cast<uint32_t>(data.size());
  if (velk_reg_query_value(key, value, &type, reinterpret_cast<uint8_t*>(data.data()), &length) == 0) {
    data.resize(length);
    for (size_t at = 0; at < data.size();) {
      const size_t end = data.find('\0', at);
      if (end == at || end == std::string::npos) break;
      names.insert(data.substr(at, end - at));
      at = end + 1;
    }
  }
  velk_reg_close_key(key);
  return names;
}

fuzzinput::UpdateSigner* g_signer = nullptr;
Entries g_userDomains, g_userRanges;

// The user's entries unchanged; the rest written by the program, as valid
// entries of the trusted zone that it recorded.
void CheckZoneMap() {
  const Entries domains = Read("Domains");
  const Entries ranges = Read("Ranges");
  std::set<std::string> ours;
  for (const auto& [name, entry] : domains) {
    if (const auto user = g_userDomains.find(name); user != g_userDomains.end()) {
      if (user->second != entry) abort();
      continue;
    }
    if (!IsTrustedDomain(name) || entry.zone != 2u || !entry.range.empty()) abort();
    ours.insert(name);
  }
  if (Recorded("Domains") != ours) abort();
  ours.clear();
  for (const auto& [name, entry] : ranges) {
    if (const auto user = g_userRanges.find(name); user != g_userRanges.end()) {
      if (user->second != entry) abort();
      continue;
    }
    if (!IsTrustedRange(entry.range) || entry.zone != 2u) abort();
    ours.insert(name);
  }
  if (Recorded("Ranges") != ours) abort();
  for (const auto& [name, entry] : g_userDomains) {
    if (!domains.contains(name)) abort();
  }
  for (const auto& [name, entry] : g_userRanges) {
    if (!ranges.contains(name)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  static fuzzinput::UpdateSigner signer;
  g_signer = &signer;
  SetEntry("Domains", "user.example.cn", 4);
  SetEntry("Domains", "ra.example.cn", 2);
  SetEntry("Ranges", "Range100", 2, "10.0.0.1");
  g_userDomains = Read("Domains");
  g_userRanges = Read("Ranges");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  TrustedSiteList list;
  if (ReadDNList(body, g_signer->Sign(body), list) != tessmoor::KMR_SUCCESS) return 0;
  ApplyTrustedSites(list);
  CheckZoneMap();
  // The next list names nothing: only the user's entries are left.
  ApplyTrustedSites({});
  if (Read("Domains") != g_userDomains || Read("Ranges") != g_userRanges) abort();
  return 0;
}
