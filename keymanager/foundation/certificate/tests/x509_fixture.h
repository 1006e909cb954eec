// The authorities and certificates of the certificate tests, made once per
// test program with the openssl tool, and a fresh system root per test.
#ifndef TESSMOOR_FOUNDATION_CERTIFICATE_TESTS_X509_FIXTURE_H
#define TESSMOOR_FOUNDATION_CERTIFICATE_TESTS_X509_FIXTURE_H

#include "foundation/certificate/trusted_issuer_keys.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/testkit/test_ca.h"
#include "velk/certstore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tessmoor::x509test {

using namespace testkit;

struct Pki {
  ScratchDir dir;
  TestCa root;     // RSA root, issues the RSA leaves
  TestCa forger;   // another key under the root's name
  TestCa sm2;      // SM2 root
};

Pki& Fixtures();

inline std::unique_ptr<CX509Certificate> Certificate(const Bytes& der) {
  auto cert = std::make_unique<CX509Certificate>();
  if (cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size())) != KMR_SUCCESS) return nullptr;
  return cert;
}

// The key bits of a certificate as the trusted-key lists hold them.
inline std::string KeyHex(const Bytes& der) {
  CertPtr x = testkit::LoadCert(der);
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x.get());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < ASN1_STRING_length(bits); ++i) {
    out += kDigits[ASN1_STRING_get0_data(bits)[i] >> 4];
    out += kDigits[ASN1_STRING_get0_data(bits)[i] & 0xF];
  }
  return out;
}

inline void AddToStore(const char* store, const Bytes& der) {
  const velk_cert_context* ctx = velk_cert_create(der.data(), static_cast<uint32_t>(der.size()));
  ASSERT_NE(ctx, nullptr);
  VELK_HCERTSTORE handle = velk_cert_open_system_store(store, 0);
  ASSERT_EQ(velk_cert_add_to_store(handle, ctx, VELK_CERT_STORE_ADD_REPLACE_EXISTING, nullptr), 1);
  velk_cert_close_store(handle);
  velk_cert_free(ctx);
}

inline std::u16string Text(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Each test: its own system root (empty stores) and no trusted keys.
class X509Test : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Fixtures().dir / ("root-" + std::to_string(++roots_));
    std::filesystem::create_directories(root_);
    setenv("VELK_ROOT", root_.c_str(), 1);
    SetTrustedIssuerKeys({});
  }
  static Bytes Root(const std::string& file) { return Fixtures().root.File(file); }
  static Bytes Sm2(const std::string& file) { return Fixtures().sm2.File(file); }

  std::string root_;
  static inline int roots_ = 0;
};

}  // namespace tessmoor::x509test

#endif
