// Hosts read as browsers read them: which texts are addresses, which
// address each one is, and which are no host at all.
#include <gtest/gtest.h>

#include <optional>

#include "app/bridge/web_host.h"

namespace tessmoor::bridge {
namespace {

TEST(WebHost, ReadsAddressesInEveryFormBrowsersTake) {
  struct Case {
    const char* host;
    HostKind kind;
    const char* address;  // for kAddress
  };
  const Case cases[] = {
      // Four decimal parts, and the forms with fewer parts.
      {"10.1.2.3", HostKind::kAddress, "10.1.2.3"},
      {"0.0.0.0", HostKind::kAddress, "0.0.0.0"},
      {"255.255.255.255", HostKind::kAddress, "255.255.255.255"},
      {"10.1", HostKind::kAddress, "10.0.0.1"},
      {"10.1.515", HostKind::kAddress, "10.1.2.3"},
      {"167772161", HostKind::kAddress, "10.0.0.1"},
      {"4294967295", HostKind::kAddress, "255.255.255.255"},
      // Octal and hex parts, mixed.
      {"010.1.2.3", HostKind::kAddress, "8.1.2.3"},
      {"012.1.2.3", HostKind::kAddress, "10.1.2.3"},
      {"0x0a.1.2.3", HostKind::kAddress, "10.1.2.3"},
      {"0XA.0x1.02.0", HostKind::kAddress, "10.1.2.0"},
      {"0x7f.1", HostKind::kAddress, "127.0.0.1"},
      {"0x", HostKind::kAddress, "0.0.0.0"},
      {"0x.0.0.1", HostKind::kAddress, "0.0.0.1"},
      {"00000000000000000000012.1.2.3", HostKind::kAddress, "10.1.2.3"},
      // One trailing dot is the same address.
      {"10.1.2.3.", HostKind::kAddress, "10.1.2.3"},
      // Overflow: a part before the last above 255, the last above what
      // its bytes hold, long digit runs.
      {"256.1.2.3", HostKind::kInvalid, nullptr},
      {"10.1.2.256", HostKind::kInvalid, nullptr},
      {"10.1.65536", HostKind::kInvalid, nullptr},
      {"4294967296", HostKind::kInvalid, nullptr},
      {"0x100000000", HostKind::kInvalid, nullptr},
      {"99999999999999999999999999999", HostKind::kInvalid, nullptr},
      {"0x10.1.2.0x0000000000000000000003", HostKind::kAddress, "16.1.2.3"},
      // A numeric last label that is no address makes no host.
      {"1.2.3.4.5", HostKind::kInvalid, nullptr},
      {"09.1.2.3", HostKind::kInvalid, nullptr},
      {"10.1.2.08", HostKind::kInvalid, nullptr},
      {"10..2.3", HostKind::kInvalid, nullptr},
      {".10.1.2.3", HostKind::kInvalid, nullptr},
      {"10.1.2.3..", HostKind::kDomain, nullptr},
      {"a.10", HostKind::kInvalid, nullptr},
      {"trusted.example.cn.1.2.3", HostKind::kInvalid, nullptr},
      {"10.1.2.0x", HostKind::kAddress, "10.1.2.0"},
      {"10.1.0xg", HostKind::kDomain, nullptr},
      {"10.1.2.3x", HostKind::kDomain, nullptr},
      // Names.
      {"velk.test", HostKind::kDomain, nullptr},
      {"10.1.2.example", HostKind::kDomain, nullptr},
      {"1x", HostKind::kDomain, nullptr},
      {"localhost", HostKind::kDomain, nullptr},
      {"", HostKind::kInvalid, nullptr},
  };
  for (const Case& c : cases) {
    const WebHost read = ReadWebHost(c.host);
    EXPECT_EQ(read.kind, c.kind) << c.host;
    if (c.kind == HostKind::kAddress && read.kind == HostKind::kAddress) {
      EXPECT_EQ(AddressText(read.address), c.address) << c.host;
    }
  }
}

}  // namespace
}  // namespace tessmoor::bridge
