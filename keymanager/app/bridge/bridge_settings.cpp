// The bridge's settings from the registry.
#include "app/bridge/bridge_settings.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "app/bridge/web_host.h"
#include "velk/registry.h"

namespace tessmoor::bridge {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ValidHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

}  // namespace

std::optional<WebOrigin> ParseWebOrigin(std::string_view text) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  WebOrigin origin;
  origin.scheme = Lower(text.substr(0, sep));
  if (origin.scheme == "http") {
    origin.port = 80;
  } else if (origin.scheme == "https") {
    origin.port = 443;
  } else {
    return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;  // no user info in an origin
  std::string_view host = rest;
  std::string_view port;
  // A bracketed IPv6 literal keeps its brackets in host. Anything after ']' must start with ':'
  // and is the port.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    // Between the brackets only hex digits, ':' and '.' are let through.
    for (char c : host.substr(1, host.size() - 2)) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    // The first colon splits host from port, so "h:1:2" leaves port "1:2", which the digit check
    // refuses.
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (!std::all_of(host.begin(), host.end(), ValidHostChar)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const unsigned long value = std::stoul(std::string(port));
    if (value == 0 || value > 65535) return std::nullopt;
    origin.port = static_cast<uint16_t>(value);
  }
  origin.host = Lower(host);
  if (origin.host.front() != '[') {
    // An address is kept as a browser writes it ("010.1.2.3" is 8.1.2.3),
    // so every comparison sees the address the browser connected to.
    const WebHost read = ReadWebHost(origin.host);
    if (read.kind == HostKind::kInvalid) return std::nullopt;
    if (read.kind == HostKind::kAddress) origin.host = AddressText(read.address);
  }
  return origin;
}

// The key is read through the 32-bit registry view. When the key cannot be opened, both the port
// and the default page address are kept.
BridgeSettings ReadBridgeSettings(std::string_view defaultPageAddress) {
  BridgeSettings settings;
  std::string page(defaultPageAddress);
  VELK_HKEY key = nullptr;
  if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, kKeyManagerKey, VELK_KEY_READ | VELK_KEY_WOW64_32KEY, &key) ==
      VELK_ERROR_SUCCESS) {
    uint32_t type = 0;
    uint8_t dword[4] = {};
    uint32_t size = sizeof dword;
    if (velk_reg_query_value(key, "BridgePort", &type, dword, &size) == VELK_ERROR_SUCCESS &&
        type == VELK_REG_DWORD && size == 4) {
      // The four bytes are put together least significant first. A value of 0 or above 65535 keeps
      // kDefaultBridgePort.
      const uint32_t value = static_cast<uint32_t>(dword[0]) | (static_cast<uint32_t>(dword[1]) << 8) |
                             (static_cast<uint32_t>(dword[2]) << 16) | (static_cast<uint32_t>(dword[3]) << 24);
      if (value > 0 && value <= 65535) settings.port = static_cast<uint16_t>(value);
    }
    // The page address is read into 2048 characters; a longer one is not
    // supported and leaves the default.
    size = 0;
    // The first query passes no buffer, so it only learns the size. A size of 1 or less, or any
    // type other than a string, keeps the default page.
    if (velk_reg_query_value(key, "VELKURL", &type, nullptr, &size) == VELK_ERROR_SUCCESS &&
        type == VELK_REG_SZ && size > 1 && size <= 2048) {
      std::vector<uint8_t> text(size);
      if (velk_reg_query_value(key, "VELKURL", &type, text.data(), &size) == VELK_ERROR_SUCCESS) {
        // strnlen stops at the first NUL or at size, whichever comes first, so a value stored
        // without its terminator still ends inside the buffer.
        std::string value(reinterpret_cast<const char*>(text.data()), strnlen(reinterpret_cast<const char*>(text.data()), size));
        if (!value.empty()) page = value;
      }
    }
    velk_reg_close_key(key);
  }
  // A page address that does not parse leaves pageOrigin empty.
  settings.pageOrigin = ParseWebOrigin(page);
  return settings;
}

}  // namespace tessmoor::bridge
