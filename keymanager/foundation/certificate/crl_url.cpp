/*
 * Parses the pieces of a CRL distribution point URL with plain string searches. The server and
 * port come from the authority; the CN and the base name come from the text after "CN=".
 * IsSafeCrlName decides whether a server or CN may be used as a path component.
 */
#include "foundation/certificate/crl_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tessmoor {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // Compares ASCII case-insensitively through unsigned char, so bytes above 127 do not reach
  // tolower as negative values.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::optional<CrlServer> _GetServerNameFromLDAP(std::string_view url) {
  if (url.size() > kMaxCrlUrl) return std::nullopt;
  std::string_view rest;
  if (StartsWithNoCase(url, "ldap://") || StartsWithNoCase(url, "http://")) {
    // Both accepted prefixes are seven characters long, so one cut fits both.
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  CrlServer result;
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    const std::string_view digits = host.substr(colon + 1);
    host = host.substr(0, colon);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The digits must all be consumed and fit in 16 bits. Example: "host:389" gives port 389,
    // while "host:" and "host:70000" are refused. Without a colon the port stays 0.
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
    result.port = static_cast<uint16_t>(port);
  }
  if (host.empty()) return std::nullopt;
  result.server.assign(host);
  return result;
}

std::optional<std::string> _GetCNNameFromLDAP(std::string_view url) {
  const size_t start = url.find("CN=");
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = url.find(',', start + 3);
  // "CN=" is matched case-sensitively, and an empty CN is refused. A CN that is the last
  // component, with no comma after it, is also refused. Example: "CN=Test CA,O=Test" gives "Test
  // CA".
  if (end == std::string_view::npos || end == start + 3) return std::nullopt;
  return std::string(url.substr(start + 3, end - start - 3));
}

std::optional<std::string> _GetBaseNameFromLDAP(std::string_view url) {
  const size_t start = url.find("CN=");
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = url.find('?', start);
  if (end == std::string_view::npos) return std::nullopt;
  std::string base(url.substr(start, end - start));
  // Example: "CN=Test CA,O=Test?certificateRevocationList" gives "CN=Test CA,O=Test", kept only
  // when at most 127 characters long.
  if (base.size() > kMaxCrlUrlName) return std::nullopt;
  return base;
}

bool IsSafeCrlName(std::string_view name) {
  if (name.empty() || name.size() > kMaxCrlUrlName || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // The delete character 0x7F is refused along with the control characters.
    return c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F;
  });
}

}  // namespace tessmoor
