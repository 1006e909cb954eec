// One emulated token seen through both of its views: libhalvex.so (the
// PKCS#11 device) and "LQT Corvane CSP" (Grisholt, Dornfel, Pemberx), as
// an installer registers it, its PIN dialogs answered by the scripted
// dialog library. The token is initialised through the PKCS#11 device
// unless the test starts from the blank token. The software provider is
// registered too: PFX files are opened through it. Needs
// GRISHOLT_LIBRARY, DORNFEL_LIBRARY, YLVANE_SCRIPT_LIBRARY,
// SOFTCSP_LIBRARY and VELKREG_TOOL beside what p11_token.h needs.
#pragma once

// The identifiers come before the CryptoAPI header, whose macros share some
// of their names.
#include "foundation/crypto/algorithm_ids.h"

#include "devices/tests/p11_token.h"
#include "devices/tests/token_csp.h"
#include "foundation/cryptoapi/crypto_provider.h"
#include "foundation/cryptoapi/crypto_provider_enum.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace tessmoor::testing {

class CspTokenTest : public HalvexDeviceTest {
 protected:
  void SetUp() override {
    HalvexDeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(csp_.Register(sim_.root(), kP11UserPin));
    if (!startBlank_) {
      ASSERT_NO_FATAL_FAILURE(Initialise());
      ASSERT_NO_FATAL_FAILURE(Reconnect());
    }
  }

  // The CSP's containers on the token.
  static std::set<std::string> CspContainers() {
    std::set<std::string> names;
    uint32_t count = 0;
    if (CCryptoProviderEnum::EnumProvider(kCspName, &count) != 0) return names;
    for (uint32_t i = 0; i < count; ++i) {
      char name[257] = {};
      uint32_t length = 256;
      if (CCryptoProviderEnum::GetProvider(i, name, &length) == 0) names.insert(name);
    }
    return names;
  }

  // The token's RSA certificates as the PKCS#11 device lists them now:
  // container name to key usage.
  std::map<std::string, uint32_t> BoundCertificates() {
    std::map<std::string, uint32_t> bound;
    uint32_t count = 0;
    EXPECT_EQ(device_->GetCertCount(&count, 1), 0u);
    for (uint32_t i = 0; i < count; ++i) {
      CertificatePtr cert;
      if (device_->GetCertObj(i, &cert) != 0) continue;
      char16_t name[129] = {};
      uint32_t length = 128;
      uint32_t usage = 0;
      cert->get_Container(name, &length);
      cert->get_KeyUsage(&usage);
      bound[std::string(name, name + std::char_traits<char16_t>::length(name))] = usage;
    }
    return bound;
  }

  // A request of the device into `name`.der, made with a new key pair of
  // `bits` or for the bound signing key; its result.
  KeyManagerResult Request(const std::string& name, const char* subject, int newKeyPair = 1, uint32_t bits = 2048) {
    std::vector<uint8_t> request(4096);
    uint32_t length = 4096;
    const KeyManagerResult result =
        device_->GenCertRequest(newKeyPair, KEY_ALG_RSA, bits, subject, request.data(), &length);
    if (result == 0) {
      request.resize(length);
      EXPECT_TRUE(testkit::WriteFile(dir_ / (name + ".req.der"), request));
    }
    return result;
  }
  // name.der and name.pem: the test authority's certificate for the request
  // name.req.der, for signing or for key exchange.
  bool IssueRequest(const std::string& name, bool exchangeUsage = false) {
    testkit::TestCa& ca = Ca();
    testkit::WriteText(dir_ / (name + ".ext"), exchangeUsage ? "keyUsage=critical,keyEncipherment,dataEncipherment\n"
                                                             : "keyUsage=critical,digitalSignature,nonRepudiation\n");
    return testkit::Sh(dir_.path(), "openssl x509 -req -inform DER -in " + name + ".req.der -CA '" + ca.dir() +
                                        "/ca.pem' -CAkey '" + ca.dir() + "/ca.key.pem' -sha256 -set_serial " +
                                        std::to_string(++serial_) + " -days 30 -extfile " + name +
                                        ".ext -outform DER -out " + name + ".der") &&
           testkit::Sh(dir_.path(), "openssl x509 -inform DER -in " + name + ".der -out " + name + ".pem");
  }
  // An exchange key pair made by the authority's side: name.key.pem, its
  // certificate name.pem / name.der, and name.p12 under `password`.
  bool ExchangeIdentity(const std::string& name, const std::string& password) {
    testkit::TestCa& ca = Ca();
    return ca.Issue(name, "/CN=" + name, "keyUsage=critical,keyEncipherment,dataEncipherment\n", "", "", "rsa") &&
           testkit::Sh(ca.dir(), "cp " + name + ".key.pem " + name + ".pem " + name + ".der '" + dir_.path() + "'/") &&
           testkit::Sh(dir_.path(), "openssl pkcs12 -export -in " + name + ".pem -inkey " + name +
                                        ".key.pem -passout pass:" + password + " -out " + name + ".p12");
  }
  std::vector<uint8_t> File(const std::string& name) const { return testkit::ReadFile(dir_ / name); }

  TokenCsp csp_;
  bool startBlank_ = false;  // set by a test that initialises the token itself
};

}  // namespace tessmoor::testing
