// Request heads from outside, as a connection to the bridge brings them
// before its upgrade: the head's end found, the head read, Host and Origin
// gated against the configured page and the zone map of the private root
// (trusted: "trusted.example.cn" and its subdomains, "secure.example.cn"
// for https only, addresses 10.1.*.*; "restricted.example.cn" is in
// another zone). Hosts are read as browsers read them: "010.1.2.3" is the
// address 8.1.2.3, which the range does not cover. Whatever the bytes: the head ends at its first empty
// line, a field read is the only one of its name, and the gate lets
// through only the loopback Host of the bridge's port and an origin that
// is the page's or trusted. The input is the bytes as they arrive.
#include "app/bridge/http_head.h"
#include "app/bridge/origin_gate.h"
#include "app/bridge/web_host.h"

#include "private_root.h"
#include "velk/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tessmoor::bridge;

namespace {

constexpr uint16_t kPort = 21113;
const WebOrigin kPage{"http", "velk.test", 11113};

void Mark(const std::string& path, const char* name, uint32_t zone, const char* range = nullptr) {
  VELK_HKEY key = nullptr;
  const uint8_t value[4] = {static_cast<uint8_t>(zone), 0, 0, 0};
  if (velk_reg_create_key(VELK_HKEY_CURRENT_USER, (std::string(kZoneMapKey) + "\\" + path).c_str(),
                          VELK_KEY_ALL_ACCESS, &key) != 0 ||
      velk_reg_set_value(key, name, VELK_REG_DWORD, value, 4) != 0 ||
      (range != nullptr && velk_reg_set_value(key, ":Range", VELK_REG_SZ, reinterpret_cast<const uint8_t*>(range),
                                              static_cast<uint32_t>(std::char_traits<char>::length(range) + 1)) != 0))
    abort();
  velk_reg_close_key(key);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Under(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// The host of an Origin header's text as it stands, before any reading of
// the origin: what follows "://" up to the port.
std::string_view RawHost(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return {};
  const std::string_view rest = origin.substr(sep + 3);
  return rest.substr(0, rest.find(':'));
}

// What the zone map above may let through, judged from the origin's text.
bool MayPass(std::string_view originText, const WebOrigin& origin) {
  if (origin == kPage) return true;
  const std::string host = Lower(RawHost(originText));
  const WebHost read = ReadWebHost(host);
  if (read.kind == HostKind::kAddress) return (read.address >> 16) == 0x0a01;
  return read.kind == HostKind::kDomain &&
         (Under(host, "trusted.example.cn") || (origin.scheme == "https" && Under(host, "secure.example.cn")));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  Mark("Domains\\trusted.example.cn", "*", 2);
  Mark("Domains\\secure.example.cn", "https", 2);
  Mark("Domains\\restricted.example.cn", "*", 4);
  Mark("Ranges\\Range1", "*", 2, "10.1.*.*");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), std::min(size, kMaxRequestHead));
  const size_t length = RequestHeadLength(text);
  if (length == 0) {
    if (text.find("\r\n\r\n") != std::string_view::npos) abort();
    return 0;
  }
  if (length > text.size() || text.substr(length - 4, 4) != "\r\n\r\n" ||
      text.find("\r\n\r\n") != length - 4)
    abort();
  const std::optional<HttpHead> head = ParseRequestHead(text.substr(0, length));
  if (!head) return 0;
  if (head->target.empty() || head->target.front() != '/' || head->target.find_first_of("?#") != std::string::npos)
    abort();
  for (const char* name : {"Host", "Origin", "Upgrade", "host", "ORIGIN"}) {
    if (head->Field(name).has_value() != (head->Count(name) == 1)) abort();
  }
  head->IsUpgrade();

  const std::optional<std::string_view> host = head->Field("Host");
  if (host && HostAllowed(*host, kPort)) {
    const std::string name = Lower(*host);
    if (name != "127.0.0.1:21113" && name != "[::1]:21113" && name != "localhost:21113") abort();
  }
  const std::optional<std::string_view> origin = head->Field("Origin");
  if (OriginAllowed(origin, kPage)) {
    const std::optional<WebOrigin> parsed = ParseWebOrigin(*origin);
    if (!parsed || !MayPass(*origin, *parsed)) abort();
  }
  return 0;
}
