/*
 * Fetches a signed XML list of domains and IPv4 ranges, verifies and parses it, then mirrors the
 * valid entries into the current user's zone map. OnSetTrustedsite runs OpenDNList, which
 * downloads the body and signature and hands both to ReadDNList, and then ApplyTrustedSites, which
 * filters entries through IsTrustedDomain and IsTrustedRange. The registry pass reads the names
 * recorded under kOwnTrustedSitesKey, removes stale ones, writes the new ones and records what it
 * wrote, so those recorded lists are the only state carried between runs. The registry is touched
 * only after the download, signature check and parse have all succeeded.
 */
#include "app/tasks/trusted_sites.h"

#include "app/update/http_url_down.h"
#include "app/update/update_file_info.h"
#include "app/update/update_trust.h"
#include "foundation/support/registry_values.h"
#include "foundation/support/trace.h"
#include "signature/detached_signature.h"
#include "xml/xml_document.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace tessmoor::app {
namespace {

// Trace tag shared by every message in this file.
constexpr const char* kTag = "CVELKApplication::OnSetTrustedsite";
// Cap for the detached signature download; the list itself is capped by kMaxTrustedSiteList.
constexpr uint32_t kMaxSignature = 64 * 1024;
// DWORD written as the "*" value of each domain and range key this file creates.
constexpr uint32_t kTrustedZone = 2;

// Case-insensitive byte comparison: the lengths must match, and each byte is passed to tolower as
// unsigned char so bytes above 0x7F never reach it as negative values.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Membership by SameName, so "A.b" and "a.B" count as one entry; used both to deduplicate and to
// match against the recorded lists.
bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameName(n, name); });
}

// Calls OpenURLToBuffer twice: the first call, with a null buffer, only yields the length, which
// must be non-zero and at most cap; the second fills a buffer of that size. The body is then cut
// to the length the second call reports. Any failure gives nullopt.
std::optional<std::vector<uint8_t>> Download(std::string_view address, uint32_t cap) {
  update::CHttpUrlDown down;
  const std::u16string url = update::FromUtf8(address);
  uint32_t length = 0;
  if (!down.OpenURLToBuffer(url, nullptr, &length) || length == 0 || length > cap) return std::nullopt;
  std::vector<uint8_t> body(length);
  if (!down.OpenURLToBuffer(url, body.data(), &length)) return std::nullopt;
  body.resize(length);
  return body;
}

// Queries once for the type and size, then again into a buffer of that size; a missing value,
// another type or a failed read gives an empty list. Splitting stops at the first empty string, so
// "a\0b\0\0" yields {"a","b"}, and a last piece without a terminator runs to the end of the data.
std::vector<std::string> ReadMultiString(VELK_HKEY key, const char* name) {
  uint32_t type = 0, size = 0;
  if (velk_reg_query_value(key, name, &type, nullptr, &size) != 0 || type != VELK_REG_MULTI_SZ) return {};
  std::string data(size, '\0');
  if (velk_reg_query_value(key, name, &type, reinterpret_cast<uint8_t*>(data.data()), &size) != 0) return {};
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    const size_t end = data.find('\0', start);
    const size_t stop = end == std::string::npos ? data.size() : end;
    if (stop == start) break;
    out.emplace_back(data, start, stop - start);
    start = stop + 1;
  }
  return out;
}

// Each value is followed by a zero and the whole by one more, so {"a"} becomes the three bytes
// "a\0\0"; an empty list gets two zero bytes.
int32_t WriteMultiString(VELK_HKEY key, const char* name, const std::vector<std::string>& values) {
  std::string data;
  for (const std::string& v : values) data += v + '\0';
  data += '\0';
  if (values.empty()) data += '\0';
  return velk_reg_set_value(key, name, VELK_REG_MULTI_SZ, reinterpret_cast<const uint8_t*>(data.data()),
                            static_cast<uint32_t>(data.size()));
}

// Bytes are laid out low first, so 2 is written as {2,0,0,0} whatever the host byte order.
int32_t SetDword(VELK_HKEY key, const char* name, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return velk_reg_set_value(key, name, VELK_REG_DWORD, bytes, 4);
}

// Opens for reading only to test presence, closing the handle at once.
bool KeyExists(VELK_HKEY parent, const std::string& name) {
  VELK_HKEY key = nullptr;
  if (velk_reg_open_key(parent, name.c_str(), VELK_KEY_READ, &key) != 0) return false;
  velk_reg_close_key(key);
  return true;
}

// A decimal 0 to 255 without sign.
std::optional<int> Octet(std::string_view text) {
  // At most three digits, so the value stays below 1000 and cannot overflow; "007" reads as 7 and
  // "256" is refused.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value <= 255 ? std::optional<int>(value) : std::nullopt;
}

}  // namespace

// The length limit is applied before one leading "*." is removed, so "*.ab.cd" is checked as
// "ab.cd". Each label must be 1 to 63 letters, digits or '-' with no '-' at either end; an empty
// label, as in "ab..cd", a trailing dot or a bare "*.", fails, and a single label such as
// "localhost" fails the count.
bool IsTrustedDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > kMaxTrustedSiteEntry) return false;
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  size_t labels = 0;
  while (true) {
    const size_t dot = domain.find('.');
    const std::string_view label = domain.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

// Needs exactly four dot-separated parts; "*" is refused only as the first part, and "n-m" needs
// two octets with n not above m. So "10.*.*.*" and "10.0.1-5.*" pass, while "*.1.2.3", "1.2.3" and
// "1.2.5-3.4" fail.
bool IsTrustedRange(std::string_view range) {
  if (range.empty() || range.size() > kMaxTrustedSiteEntry) return false;
  size_t parts = 0;
  while (true) {
    const size_t dot = range.find('.');
    const std::string_view part = range.substr(0, dot);
    if (part == "*") {
      if (parts == 0) return false;
    } else if (const size_t dash = part.find('-'); dash != std::string_view::npos) {
      const auto low = Octet(part.substr(0, dash));
      const auto high = Octet(part.substr(dash + 1));
      if (!low || !high || *low > *high) return false;
    } else if (!Octet(part)) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    range.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The signature is fetched from the list's address with ".sig" appended, and only after the body
// has downloaded; list is written only by ReadDNList on success.
KeyManagerResult OpenDNList(std::string_view address, TrustedSiteList& list) {
  if (address.empty()) {
    KM_TRACE_ERROR(kTag, "lpcsTrustedsiteFile is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const auto body = Download(address, kMaxTrustedSiteList);
  if (!body) {
    KM_TRACE_ERROR(kTag, "OpenURLToBuffer() failed!");
    return KMR_DOWNLOAD_FAILED;
  }
  const auto signature = Download(std::string(address) + ".sig", kMaxSignature);
  if (!signature) {
    KM_TRACE_ERROR(kTag, "OpenURLToBuffer() failed! (signature)");
    return KMR_DOWNLOAD_FAILED;
  }
  return ReadDNList(*body, *signature, list);
}

KeyManagerResult ReadDNList(std::span<const uint8_t> body, std::span<const uint8_t> signature,
                            TrustedSiteList& list) {
  // The check comes before parsing, and the texts are read from these same bytes, so nothing
  // unverified reaches the list.
  const auto verdict = velk::signature::VerifyBytes(body, signature, update::TrustAnchorsPath());
  if (verdict != velk::signature::Verdict::Valid) {
    KM_TRACE_ERROR(kTag, "The trusted site list is not signed! verdict=%s", velk::signature::VerdictName(verdict));
    return KMR_CERTIFICATE_SIGNATURE_INVALID;
  }
  velk::xml::Document doc;
  if (!doc.Load(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))) {
    KM_TRACE_ERROR(kTag, "LoadFromBuffer() failed! ulRes=0x%x", KMR_XML_PARSE_FAILED);
    return KMR_XML_PARSE_FAILED;
  }
  // Both queries must succeed; on any failure list keeps its previous contents, and on success its
  // two vectors are replaced, not appended to.
  auto domains = doc.Texts("//TrustedsiteListURL/URL");
  auto ranges = doc.Texts("//TrustedsiteListIP/IP");
  if (!domains || !ranges) {
    KM_TRACE_ERROR(kTag, "GetElementValues() failed! ulRes=0x%x", KMR_XML_PARSE_FAILED);
    return KMR_XML_PARSE_FAILED;
  }
  list.domains = std::move(*domains);
  list.ranges = std::move(*ranges);
  return KMR_SUCCESS;
}

KeyManagerResult ApplyTrustedSites(const TrustedSiteList& list) {
  // Invalid entries are logged by length only and dropped; domains are also deduplicated
  // case-insensitively, while ranges keep duplicates, each of which gets a key of its own.
  std::vector<std::string> domains, ranges;
  for (const std::string& d : list.domains) {
    if (!IsTrustedDomain(d)) {
      KM_TRACE_ERROR(kTag, "Refused domain entry of length %zu", d.size());
    } else if (!Contains(domains, d)) {
      domains.push_back(d);
    }
  }
  for (const std::string& r : list.ranges) {
    if (IsTrustedRange(r)) {
      ranges.push_back(r);
    } else {
      KM_TRACE_ERROR(kTag, "Refused range entry of length %zu", r.size());
    }
  }

  // If the record key cannot be created, both recorded lists are empty: nothing is deleted, every
  // existing domain key is treated as the user's, and nothing is recorded at the end.
  RegKey own = RegKey::Create(VELK_HKEY_CURRENT_USER, kOwnTrustedSitesKey);
  const std::vector<std::string> ownDomains = own ? ReadMultiString(own.get(), "Domains") : std::vector<std::string>{};
  const std::vector<std::string> ownRanges = own ? ReadMultiString(own.get(), "Ranges") : std::vector<std::string>{};
  // Holds only the result of the most recent registry call; a later success overwrites an earlier
  // failure, and this is what the function returns.
  int32_t last = 0;

  const std::string zone = kZoneMapKey;
  std::vector<std::string> writtenDomains;
  if (RegKey domainsKey = RegKey::Create(VELK_HKEY_CURRENT_USER, (zone + "Domains").c_str())) {
    // Stale recorded domains are deleted before writing; a name still listed keeps its key and is
    // rewritten below.
    for (const std::string& d : ownDomains) {
      if (!Contains(domains, d)) last = velk_reg_delete_tree(domainsKey.get(), d.c_str());
    }
    for (const std::string& d : domains) {
      // A key this program did not write is the user's, whatever it holds.
      if (!Contains(ownDomains, d) && KeyExists(domainsKey.get(), d)) continue;
      VELK_HKEY sub = nullptr;
      last = velk_reg_create_key(domainsKey.get(), d.c_str(), VELK_KEY_ALL_ACCESS, &sub);
      if (last != 0) continue;
      // Recorded as soon as the key opens, even if setting its value then fails, so a later run
      // still owns it and can remove it.
      writtenDomains.push_back(d);
      last = SetDword(sub, "*", kTrustedZone);
      velk_reg_close_key(sub);
    }
  }

  std::vector<std::string> written;
  if (RegKey rangesKey = RegKey::Create(VELK_HKEY_CURRENT_USER, (zone + "Ranges").c_str())) {
    // Example: with Range100 held by the user and no recorded ranges, the first range goes to
    // Range101 and the next search starts at Range102, because number advances past each name
    // taken.
    uint32_t number = kFirstRange;
    for (const std::string& r : ranges) {
      // The next key that is ours or free; a key of the user's is passed by.
      std::string name;
      for (;; ++number) {
        name = "Range" + std::to_string(number);
        if (Contains(ownRanges, name) || !KeyExists(rangesKey.get(), name)) break;
      }
      ++number;
      VELK_HKEY sub = nullptr;
      last = velk_reg_create_key(rangesKey.get(), name.c_str(), VELK_KEY_ALL_ACCESS, &sub);
      if (last != 0) continue;
      written.push_back(name);
      last = SetDword(sub, "*", kTrustedZone);
      if (last == 0) {
        // Stored without a terminating zero, as the zone map keeps it.
        last = velk_reg_set_value(sub, ":Range", VELK_REG_SZ, reinterpret_cast<const uint8_t*>(r.data()),
                                  static_cast<uint32_t>(r.size()));
      }
      velk_reg_close_key(sub);
    }
    // Recorded range keys are deleted only after writing, because the search above may reuse their
    // names; those not reused in this run are removed.
    for (const std::string& name : ownRanges) {
      if (!Contains(written, name)) last = velk_reg_delete_tree(rangesKey.get(), name.c_str());
    }
  }
  // The record is replaced by what this run opened, so skipped entries and keys that failed to
  // open drop out of it.
  if (own) {
    WriteMultiString(own.get(), "Domains", writtenDomains);
    WriteMultiString(own.get(), "Ranges", written);
  }
  return static_cast<KeyManagerResult>(last);
}

// A failure in OpenDNList returns before the registry is touched, and without the closing trace.
KeyManagerResult OnSetTrustedsite(std::string_view address) {
  KM_TRACE_BEGIN(kTag);
  TrustedSiteList list;
  if (const KeyManagerResult result = OpenDNList(address, list); result != KMR_SUCCESS) {
    KM_TRACE_ERROR(kTag, "OpenDNList() failed! ulRes = 0x%x", result);
    return result;
  }
  const KeyManagerResult result = ApplyTrustedSites(list);
  KM_TRACE_END(kTag);
  return result;
}

}  // namespace tessmoor::app
