// The checks of the site's values before velk-setup writes them. Each
// returns the value as written, or an empty result with `error` saying what
// is wrong with it.
#ifndef VELK_TOOLS_SETUP_SITE_VALUES_H
#define VELK_TOOLS_SETUP_SITE_VALUES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velksetup {

// The DER bytes of the X.509 certificate in a PEM or DER file.
std::optional<std::vector<std::uint8_t>> ReadCertificate(const std::string& path, std::string& error);

// An http or https address with a host, no blanks or control characters,
// short enough for the key manager's 2048-character buffer.
std::optional<std::string> CheckPageAddress(std::string_view text, std::string& error);

// A host name, an IPv4 address or a bracketed IPv6 address (no port: the
// update server's port is the product's).
std::optional<std::string> CheckHostName(std::string_view text, std::string& error);

// The absolute path of a PEM file holding at least one certificate that
// every user may read (each user's key manager checks updates with it).
std::optional<std::string> CheckTrustAnchors(const std::string& path, std::string& error);

}  // namespace velksetup

#endif
