// The gate before the upgrade: Origin against the configured page and the
// user's zone map, Host against the loopback address and port, the shim
// served to any origin; and the pieces it is made of.
#include <gtest/gtest.h>

#include "app/bridge/bridge_server.h"
#include "app/bridge/bridge_settings.h"
#include "app/bridge/http_head.h"
#include "app/bridge/origin_gate.h"
#include "bridge_fixture.h"
#include "ws_client.h"

namespace tessmoor::bridge {
namespace {

using bridge_test::BridgeTest;
using bridge_test::WsClient;

// ParseWebOrigin keeps only scheme, host and port. Scheme and host are lowercased, path and query
// are dropped, and the port defaults to 80 for http and 443 for https. A numeric host is rewritten
// in dotted form the way inet_aton reads it: "0x7F.1" is 127 followed by 1 spread over the last
// three bytes, so 127.0.0.1. Anything else comes back as nullopt.
TEST(BridgeOrigin, ParsesOriginsAndRefusesWhatIsNoWebOrigin) {
  struct Case {
    const char* text;
    bool valid;
    const char* scheme;
    const char* host;
    uint16_t port;
  };
  // The refused rows cover a host with five parts, a digits-only last part that is no address
  // ("08"), no host, a port of 0 or above 65535, a user part, a space, and schemes other than http
  // and https.
  const Case cases[] = {
      {"http://velk.test", true, "http", "velk.test", 80},
      {"HTTPS://Velk.Test", true, "https", "velk.test", 443},
      {"http://velk.test:11113/velkClient/index.htm?x=1", true, "http", "velk.test", 11113},
      {"http://[::1]:8080", true, "http", "[::1]", 8080},
      {"http://10.1.2.3", true, "http", "10.1.2.3", 80},
      // Addresses as the browser that sent them connected to them.
      {"http://010.1.2.3:8080", true, "http", "8.1.2.3", 8080},
      {"http://0x7F.1", true, "http", "127.0.0.1", 80},
      {"http://10.1.2.3.", true, "http", "10.1.2.3", 80},
      {"http://1.2.3.4.5", false, "", "", 0},
      {"http://velk.test.08", false, "", "", 0},
      {"null", false, "", "", 0},
      {"", false, "", "", 0},
      {"file:///home/page.htm", false, "", "", 0},
      {"ftp://velk.test", false, "", "", 0},
      {"http://", false, "", "", 0},
      {"http://velk.test:0", false, "", "", 0},
      {"http://velk.test:65536", false, "", "", 0},
      {"http://velk.test:12a", false, "", "", 0},
      {"http://user@velk.test", false, "", "", 0},
      {"http://velk test", false, "", "", 0},
  };
  // ASSERT rather than EXPECT, because the fields of an origin that failed to parse cannot be
  // read; refused rows stop after that check.
  for (const Case& c : cases) {
    const std::optional<WebOrigin> origin = ParseWebOrigin(c.text);
    ASSERT_EQ(origin.has_value(), c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(origin->scheme, c.scheme) << c.text;
    EXPECT_EQ(origin->host, c.host) << c.text;
    EXPECT_EQ(origin->port, c.port) << c.text;
  }
}

// A range is four dot-separated parts, each a literal, "*" or an inclusive "lo-hi". The host must
// read as an address in any form, and names never match. "0xa.1.515" is 10, 1, then 515 = 2*256+3,
// so 10.1.2.3. "012" is octal ten, but "010" is eight.
TEST(BridgeOrigin, RangesCoverAddressesByPart) {
  struct Case {
    const char* range;
    const char* host;
    bool covered;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", true},       {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.*", "10.1.2.200", true},     {"10.1.2.*", "10.1.3.1", false},
      {"10.1.2.10-20", "10.1.2.15", true},  {"10.1.2.10-20", "10.1.2.21", false},
      {"10.1.2.10-20", "10.1.2.9", false},  {"*.*.*.*", "velk.test", false},
      {"10.1.2", "10.1.2.3", false},        {"10.1.2.*", "10.1.2", false},
      {"", "", false},                      {"10.1.2.x", "10.1.2.3", false},
      // The host is read as an address in any of its forms; names are
      // never covered, not even by their own text.
      {"10.1.2.*", "012.1.2.3", true},      {"10.1.2.*", "010.1.2.3", false},
      {"10.1.2.3", "0xa.1.515", true},      {"8.1.2.3", "010.1.2.3", true},
      {"velk.test", "velk.test", false},    {"[::1]", "[::1]", true},
  };
  // Both range and host go into the failure message, since many rows share a range.
  for (const Case& c : cases) EXPECT_EQ(RangeCovers(c.range, c.host), c.covered) << c.range << " / " << c.host;
}

TEST(BridgeOrigin, HostMustNameLoopbackAndPort) {
  EXPECT_TRUE(HostAllowed("127.0.0.1:21113", 21113));
  EXPECT_TRUE(HostAllowed("[::1]:21113", 21113));
  EXPECT_TRUE(HostAllowed("LocalHost:21113", 21113));
  EXPECT_FALSE(HostAllowed("127.0.0.1:21114", 21113));
  EXPECT_FALSE(HostAllowed("127.0.0.1", 21113));
  EXPECT_FALSE(HostAllowed("evil.test:21113", 21113));
  EXPECT_FALSE(HostAllowed("127.0.0.1.evil.test:21113", 21113));
  EXPECT_FALSE(HostAllowed(":21113", 21113));
  EXPECT_FALSE(HostAllowed("127.0.0.2:21113", 21113));
}

// RequestHeadLength counts through the blank line, so here it is the size minus the four bytes of
// "body", and 0 while no blank line has arrived. The target loses its query, field names match in
// any case, and values are trimmed of surrounding spaces.
TEST(BridgeHttpHead, ReadsHeadsAndRefusesMalformedOnes) {
  const std::string text =
      "GET /velk-bridge.js?v=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\norigin:  http://a.test \r\n"
      "Upgrade: WebSocket\r\n\r\nbody";
  ASSERT_EQ(RequestHeadLength(text), text.size() - 4);
  const std::optional<HttpHead> head = ParseRequestHead(std::string_view(text).substr(0, RequestHeadLength(text)));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/velk-bridge.js");
  EXPECT_EQ(head->Field("ORIGIN").value_or(""), "http://a.test");
  EXPECT_TRUE(head->IsUpgrade());
  EXPECT_EQ(RequestHeadLength("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);

  // A field sent twice gives no value from Field, while Count still sees both. The gate therefore
  // cannot settle on one of two Origins.
  const std::optional<HttpHead> twice = ParseRequestHead("GET / HTTP/1.1\r\nOrigin: a\r\nOrigin: b\r\n\r\n");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->Field("Origin"));
  EXPECT_EQ(twice->Count("origin"), 2u);

  // Each of these is refused: a request line without a version, a target without a leading slash,
  // a field line without a colon, a space in a field name, and a version that is not HTTP.
  for (const char* bad : {"GET /\r\n\r\n", "GET noslash HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
                          "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "GET / FTP/1\r\n\r\n"}) {
    EXPECT_FALSE(ParseRequestHead(bad)) << bad;
  }
}

// Each test gets BridgeTest's fresh VELK_ROOT, so values written to the registry are gone by the
// next test.
class BridgeSettingsTest : public BridgeTest {};

TEST_F(BridgeSettingsTest, PortAndPageComeFromTheKeyManagersKey) {
  BridgeSettings defaults = ReadBridgeSettings("http://web.example:11113/velkClient/index.htm");
  EXPECT_EQ(defaults.port, kDefaultBridgePort);
  ASSERT_TRUE(defaults.pageOrigin);
  EXPECT_EQ(*defaults.pageOrigin, (WebOrigin{"http", "web.example", 11113}));

  SetDword(VELK_HKEY_LOCAL_MACHINE, kKeyManagerKey, "BridgePort", 31000);
  SetString(VELK_HKEY_LOCAL_MACHINE, kKeyManagerKey, "VELKURL", "https://ca.example/portal/");
  BridgeSettings set = ReadBridgeSettings("http://web.example:11113/velkClient/index.htm");
  EXPECT_EQ(set.port, 31000);
  ASSERT_TRUE(set.pageOrigin);
  EXPECT_EQ(*set.pageOrigin, (WebOrigin{"https", "ca.example", 443}));

  // A port out of range and an empty page keep the defaults.
  SetDword(VELK_HKEY_LOCAL_MACHINE, kKeyManagerKey, "BridgePort", 70000);
  // 70000 is above 65535 and the page text is empty, so both settings fall back to their defaults
  // instead of failing.
  SetString(VELK_HKEY_LOCAL_MACHINE, kKeyManagerKey, "VELKURL", "");
  BridgeSettings fallback = ReadBridgeSettings("http://web.example:11113/velkClient/index.htm");
  EXPECT_EQ(fallback.port, kDefaultBridgePort);
  EXPECT_EQ(fallback.pageOrigin->host, "web.example");
}

// Zone map shared by the gate tests. Domains with "*" set to 2 admit any scheme, and 3 admits
// none. schemed.test admits only https. Range100 admits 10.1.2.* through its ":Range" text.
// Range101 names an address but has no "*" value, so it admits nothing.
class BridgeGateTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    const std::string zoneMap = kZoneMapKey;
    SetDword(VELK_HKEY_CURRENT_USER, zoneMap + "\\Domains\\trusted.test", "*", 2);
    SetDword(VELK_HKEY_CURRENT_USER, zoneMap + "\\Domains\\internet.test", "*", 3);
    SetDword(VELK_HKEY_CURRENT_USER, zoneMap + "\\Domains\\schemed.test", "https", 2);
    SetDword(VELK_HKEY_CURRENT_USER, zoneMap + "\\Ranges\\Range100", "*", 2);
    // The range text is stored without a terminating zero, so the reader must not depend on one.
    SetString(VELK_HKEY_CURRENT_USER, zoneMap + "\\Ranges\\Range100", ":Range", "10.1.2.*", false);
    SetString(VELK_HKEY_CURRENT_USER, zoneMap + "\\Ranges\\Range101", ":Range", "10.9.9.9", false);
    // A domain key made of an address's last parts.
    SetDword(VELK_HKEY_CURRENT_USER, zoneMap + "\\Domains\\3.77", "*", 2);
  }
};

// Each case opens its own connection. 101 must be followed by a served call. 403 covers an origin
// differing from the page in scheme, host or port, refused zones, a missing or doubled Origin, and
// a Host that is not loopback plus the bridge's port.
TEST_F(BridgeGateTest, OnlyThePageAndTrustedSitesAreUpgraded) {
  velk::ObjectCount count;
  BridgeOptions options;
  options.port = 0;
  options.pageOrigin = ParseWebOrigin("http://velk.test:11113/velkClient/index.htm");
  options.create = RegisteredClasses(count);
  Bridge bridge(options);
  std::string error;
  ASSERT_TRUE(bridge.Start(error)) << error;
  const uint16_t port = bridge.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);

  struct Case {
    std::vector<std::string> fields;
    int status;
  };
  const std::vector<Case> cases = {
      {{host, "Origin: http://velk.test:11113"}, 101},
      {{host, "Origin: http://VELK.test:11113"}, 101},
      {{host, "Origin: http://trusted.test"}, 101},
      {{host, "Origin: https://a.b.trusted.test:8443"}, 101},
      {{host, "Origin: http://10.1.2.77"}, 101},
      {{host, "Origin: https://schemed.test"}, 101},
      {{"Host: [::1]:" + std::to_string(port), "Origin: http://trusted.test"}, 101},
      {{"Host: localhost:" + std::to_string(port), "Origin: http://trusted.test"}, 101},
      {{host, "Origin: http://schemed.test"}, 403},
      {{host, "Origin: http://velk.test:11114"}, 403},
      {{host, "Origin: https://velk.test:11113"}, 403},
      {{host, "Origin: http://evil.test"}, 403},
      {{host, "Origin: http://internet.test"}, 403},
      {{host, "Origin: http://eviltrusted.test"}, 403},
      {{host, "Origin: http://trusted.test.evil.test"}, 403},
      {{host, "Origin: http://10.1.3.1"}, 403},
      {{host, "Origin: http://012.1.2.77"}, 101},   // octal 012 is ten
      {{host, "Origin: http://0x0a.1.2.77"}, 101},
      {{host, "Origin: http://10.1.589"}, 101},     // 10.1.2.77
      {{host, "Origin: http://10.1.2.77."}, 101},
      {{host, "Origin: http://010.1.2.77"}, 403},   // 8.1.2.77
      {{host, "Origin: http://10.1.2.77.1"}, 403},  // no address
      {{host, "Origin: http://10.1.3.77"}, 403},    // "3.77" is a domain key, not a range
      {{host, "Origin: http://10.9.9.9"}, 403},  // a range without "*" = 2
      {{host, "Origin: http://trusted.test/page"}, 403},
      {{host, "Origin: null"}, 403},
      {{host}, 403},
      {{host, "Origin: http://trusted.test", "Origin: http://evil.test"}, 403},
      {{"Host: evil.test:" + std::to_string(port), "Origin: http://trusted.test"}, 403},
      {{"Host: 127.0.0.1:" + std::to_string(port + 1), "Origin: http://trusted.test"}, 403},
      {{"Origin: http://trusted.test"}, 403},
  };
  // The requests run on the client thread while this thread serves the Qt loop, because the bridge
  // answers only while its loop runs.
  RunClient([&] {
    for (const Case& c : cases) {
      WsClient client(port);
      std::string fields;
      for (const std::string& f : c.fields) fields += f + "; ";
      EXPECT_EQ(client.Request("GET", "/", c.fields, true), c.status) << fields;
      if (c.status == 101) {
        // Upgraded sessions serve calls.
        const QJsonObject answer = client.Call(QJsonObject{{"id", 1}, {"op", "typelib"}});
        // "TessmoorLib" is the library name the typelib call returns for RegisteredClasses.
        EXPECT_EQ(answer.value("result").toObject().value("name").toString(), "TessmoorLib") << fields;
        client.Close();
      }
    }
  });
  // The bridge is destroyed at the end of scope, so the loop is served first until every closed
  // session has gone.
  ServeUntil([&] { return bridge.sessionCount() == 0; });
}

// The entry an origin's sessions are counted under: the configured page
// before any zone-map key that also covers it; one domain key for all its
// subdomains, one range key for all its addresses.
TEST_F(BridgeGateTest, EachOriginIsCountedUnderTheEntryThatAdmitsIt) {
  // The page is https on ca.trusted.test. The same host over https counts as "page" even though
  // trusted.test's domain key also covers it, while over http it falls to the domain key. A
  // refused origin gives nullopt.
  const std::optional<WebOrigin> page = ParseWebOrigin("https://ca.trusted.test/client/");
  const struct {
    const char* origin;
    std::optional<std::string> entry;
  } cases[] = {
      {"https://ca.trusted.test", "page"},
      {"http://ca.trusted.test", "domain:trusted.test"},
      {"http://trusted.test", "domain:trusted.test"},
      {"https://a.b.trusted.test:8443", "domain:trusted.test"},
      {"https://schemed.test", "domain:schemed.test"},
      {"http://10.1.2.77", "range:Range100"},
      {"http://10.1.2.5:8080", "range:Range100"},
      {"http://0xa.0x1.2.5", "range:Range100"},
      {"http://010.1.2.5", std::nullopt},
      {"http://10.1.3.77", std::nullopt},
      {"http://schemed.test", std::nullopt},
      {"http://evil.test", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AdmittingEntry(c.origin, page), c.entry) << c.origin;
  // A request with no origin at all is counted under no entry.
  EXPECT_EQ(AdmittingEntry(std::nullopt, page), std::nullopt);
}

// No page is configured here, since the shim does not depend on one. The script is served with 200
// whatever the Origin is, or with none, and with its query ignored. Host is still checked (403),
// other paths give 404, and methods other than GET give 405.
TEST_F(BridgeGateTest, TheShimIsServedToAnyOriginButOnlyOnTheLoopbackHost) {
  velk::ObjectCount count;
  BridgeOptions options;
  options.port = 0;
  options.create = RegisteredClasses(count);
  Bridge bridge(options);
  std::string error;
  ASSERT_TRUE(bridge.Start(error)) << error;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge.port());
  RunClient([&] {
    WsClient shim(bridge.port());
    EXPECT_EQ(shim.Request("GET", "/velk-bridge.js", {host, "Origin: http://evil.test"}, false), 200);
    // The served body must contain both names the page's script relies on from the shim.
    EXPECT_NE(shim.body().find("VelkBridge"), std::string::npos);
    EXPECT_NE(shim.body().find("VelkError"), std::string::npos);
    WsClient plain(bridge.port());
    EXPECT_EQ(plain.Request("GET", "/velk-bridge.js?x=2", {host}, false), 200);
    WsClient foreignHost(bridge.port());
    EXPECT_EQ(foreignHost.Request("GET", "/velk-bridge.js", {"Host: evil.test:80"}, false), 403);
    WsClient other(bridge.port());
    EXPECT_EQ(other.Request("GET", "/index.htm", {host}, false), 404);
    WsClient post(bridge.port());
    EXPECT_EQ(post.Request("POST", "/velk-bridge.js", {host}, false), 405);
  });
}

}  // namespace
}  // namespace tessmoor::bridge
