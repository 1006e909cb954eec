// Distribution point URLs as the CRL cache reads them, and the names it
// accepts for folders and files; staleness of a CRL.
#include "foundation/certificate/crl_cache.h"
#include "foundation/certificate/crl_url.h"

#include <gtest/gtest.h>

namespace tessmoor {
namespace {

// Each URL goes through all three parsers separately, so a refused server does not stop the CN or
// base from being read. An absent port gives 0. The scheme may be ldap or http in any case. The CN
// is the text from "CN=" up to the next ",", and the base is the text from the "/" after the host
// up to "?".
TEST(CrlUrl, Parts) {
  struct Case {
    const char* url;
    const char* server;  // nullptr: refused
    uint16_t port;
    const char* cn;
    const char* base;
  } cases[] = {
      {"ldap://ldap.example.cn/CN=CRL1,OU=CRL,O=Test?certificateRevocationList?base?objectclass=cRLDistributionPoint",
       "ldap.example.cn", 0, "CRL1", "CN=CRL1,OU=CRL,O=Test"},
      {"ldap://10.1.2.3:636/CN=CRL7,O=Test?certificateRevocationList", "10.1.2.3", 636, "CRL7", "CN=CRL7,O=Test"},
      {"LDAP://Host:389/CN=A,O=B?x", "Host", 389, "A", "CN=A,O=B"},
      {"http://web.example/CN=W,O=T?y", "web.example", 0, "W", "CN=W,O=T"},
      {"ftp://host/CN=A,O=B?x", nullptr, 0, "A", "CN=A,O=B"},           // neither scheme
      {"ldap://host", nullptr, 0, nullptr, nullptr},                       // no "/" after the host
      {"ldap:///CN=A,O=B?x", nullptr, 0, "A", "CN=A,O=B"},               // no server
      {"ldap://host:99999/CN=A,O=B?x", nullptr, 0, "A", "CN=A,O=B"},     // no such port
      {"ldap://host:12ab/CN=A,O=B?x", nullptr, 0, "A", "CN=A,O=B"},
      {"ldap://host/CN=A?x", "host", 0, nullptr, "CN=A"},                 // no "," after the CN
      {"ldap://host/CN=,O=B?x", "host", 0, nullptr, "CN=,O=B"},           // empty CN
      {"ldap://host/O=B?x", "host", 0, nullptr, nullptr},                 // no CN at all
      {"ldap://host/CN=A,O=B", "host", 0, "A", nullptr},                  // no "?"
  };
  for (const Case& c : cases) {
    const auto server = _GetServerNameFromLDAP(c.url);
    ASSERT_EQ(server.has_value(), c.server != nullptr) << c.url;
    if (server) {
      EXPECT_EQ(server->server, c.server) << c.url;
      EXPECT_EQ(server->port, c.port) << c.url;
    }
    const auto cn = _GetCNNameFromLDAP(c.url);
    ASSERT_EQ(cn.has_value(), c.cn != nullptr) << c.url;
    if (cn) {
      EXPECT_EQ(*cn, c.cn) << c.url;
    }
    const auto base = _GetBaseNameFromLDAP(c.url);
    ASSERT_EQ(base.has_value(), c.base != nullptr) << c.url;
    if (base) {
      EXPECT_EQ(*base, c.base) << c.url;
    }
  }
}

TEST(CrlUrl, LengthLimits) {
  // 128 characters are refused and 127 accepted. A base holding a 130-character CN is refused. The
  // URL here, at 1042 characters, is also refused.
  const std::string longName(128, 'a');
  EXPECT_FALSE(IsSafeCrlName(longName));
  EXPECT_TRUE(IsSafeCrlName(longName.substr(1)));
  const std::string longBase = "ldap://h/CN=" + std::string(130, 'x') + ",O=T?x";
  EXPECT_FALSE(_GetBaseNameFromLDAP(longBase).has_value());
  const std::string longUrl = "ldap://h/CN=A,O=T?" + std::string(1024, 'q');
  EXPECT_FALSE(_GetServerNameFromLDAP(longUrl).has_value());
}

TEST(CrlUrl, NamesThatCouldLeaveTheCacheFolderAreRefused) {
  // Refused: empty names, "." and "..", both kinds of separator, a drive colon, control characters
  // and DEL. Dots inside a name, three dots and spaces are allowed.
  for (const char* bad : {"", ".", "..", "a/b", "..\\x", "c:", "tab\there", "nl\n", "del\x7f"}) {
    EXPECT_FALSE(IsSafeCrlName(bad)) << bad;
  }
  for (const char* good : {"CRL1", "ldap.example.cn", "127.0.0.1", "...", "a..b", "Test CA 1"}) {
    EXPECT_TRUE(IsSafeCrlName(good)) << good;
  }
}

// Builds an unsigned CRL carrying only its dates; a null nextUpdate leaves that field unset.
X509CrlPtr MakeCrl(const char* nextUpdate) {
  X509CrlPtr crl(X509_CRL_new());
  ASN1_TIME* last = ASN1_TIME_new();
  ASN1_TIME_set_string(last, "20200101000000Z");
  X509_CRL_set1_lastUpdate(crl.get(), last);
  ASN1_TIME_free(last);
  if (nextUpdate != nullptr) {
    ASN1_TIME* next = ASN1_TIME_new();
    ASN1_TIME_set_string(next, nextUpdate);
    X509_CRL_set1_nextUpdate(crl.get(), next);
    ASN1_TIME_free(next);
  }
  return crl;
}

TEST(CrlStaleness, NextUpdateDecidesAndItsAbsenceMeansStale) {
  const int64_t next = 1700000000;  // 2023-11-14 22:13:20 UTC
  // The UTCTime form of the same instant as next.
  X509CrlPtr crl = MakeCrl("231114221320Z");
  // Staleness begins only strictly after nextUpdate: at next - 1 and at next itself the list is
  // current, and at next + 1 it is stale.
  EXPECT_FALSE(IsCrlStale(crl.get(), next - 1));
  EXPECT_FALSE(IsCrlStale(crl.get(), next));
  EXPECT_TRUE(IsCrlStale(crl.get(), next + 1));
  X509CrlPtr endless = MakeCrl(nullptr);
  // A list with no nextUpdate counts as stale even at time 0.
  EXPECT_TRUE(IsCrlStale(endless.get(), 0));
}

}  // namespace
}  // namespace tessmoor
