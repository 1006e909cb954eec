// Hosts read as a browser reads them: numeric last label means an address.
#include "app/bridge/web_host.h"

#include <optional>

namespace tessmoor::bridge {

namespace {

// Anything above 2^32 fails every check, so larger values stop counting
// there: the text is read once whatever its length.
constexpr uint64_t kBeyond = uint64_t{1} << 32;

// One part of an address: "0x"/"0X" hex, a leading "0" octal, else decimal;
// "0x" alone is zero. Nothing when a digit does not fit the base or the
// part is empty.
std::optional<uint64_t> ReadNumber(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > kBeyond) value = kBeyond;
  }
  return value;
}

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host without the one trailing dot a fully qualified name may carry.
std::string_view WithoutTrailingDot(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return host;
}

// Whether the last label is a number: then the host is an address or
// invalid.
bool EndsInNumber(std::string_view host) {
  host = WithoutTrailingDot(host);
  const size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (!last.empty() && AllDigits(last)) return true;
  return ReadNumber(last).has_value();
}

WebHost ReadAddress(std::string_view host) {
  const WebHost invalid;
  host = WithoutTrailingDot(host);
  uint64_t numbers[4] = {};
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (count == 4) return invalid;
    const std::optional<uint64_t> number = ReadNumber(part);
    if (!number) return invalid;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return invalid;
  }
  // The last number fills the bytes the earlier parts leave.
  const uint64_t last = numbers[count - 1];
  if (last >= (uint64_t{1} << (8 * (5 - count)))) return invalid;
  uint64_t address = last;
  for (size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return WebHost{HostKind::kAddress, static_cast<uint32_t>(address)};
}

}  // namespace

WebHost ReadWebHost(std::string_view host) {
  if (host.empty()) return WebHost{};
  if (EndsInNumber(host)) return ReadAddress(host);
  return WebHost{HostKind::kDomain, 0};
}

std::string AddressText(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace tessmoor::bridge
