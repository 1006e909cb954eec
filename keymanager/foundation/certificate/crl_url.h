// The parts of a CRL distribution point URL such as
//   ldap://host:389/CN=Test CA,O=Test?certificateRevocationList?base
// that the CRL cache uses: server and port, the CN (cache file name) and the
// base name (search base). Server and CN become folder and file names, so
// they are refused when they could leave the cache folder.
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_CRL_URL_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_CRL_URL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessmoor {

inline constexpr size_t kMaxCrlUrlName = 127;  // server, CN, base name
inline constexpr size_t kMaxCrlUrl = 1023;

struct CrlServer {
  std::string server;
  uint16_t port = 0;  // 0: none given (389 is used)
};

// After "ldap://" (or another seven-character scheme prefix "http://") up
// to the next "/", cut at ":" with the port after it.
std::optional<CrlServer> _GetServerNameFromLDAP(std::string_view url);
// From "CN=" (exclusive) to the next ",".
std::optional<std::string> _GetCNNameFromLDAP(std::string_view url);
// From "CN=" (inclusive) to the next "?".
std::optional<std::string> _GetBaseNameFromLDAP(std::string_view url);

// Whether a server or CN may name a folder or file: not empty, under 128
// characters, no '/', '\\', ':' or control characters, not "." or "..".
bool IsSafeCrlName(std::string_view name);

}  // namespace tessmoor

#endif
