// An SKF device object on one emulated token through libpemberx.so, with
// what the device tests prepare beside it: containers made straight
// through the binding, SM2 keys generated on the token, certificates for
// them issued by a test authority ("openssl x509 -req -force_pubkey"), and
// enveloped exchange key pairs made with OpenSSL.
#pragma once

#include "devices/gm_device.h"
#include "devices/gm_device_proxy.h"
#include "devices/skf_device_auth.h"
#include "foundation/testkit/test_ca.h"

#include "host_crypto.h"
#include "sm2_host.h"
#include "testkit.h"
#include "devices/tests/enveloped_key_pair.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessmoor::testing {

using testkit::Bytes;

inline constexpr char kAppName[] = "VELK_RSASM2_APP";
inline constexpr char kSoPin[] = "So#Pin0123";
inline constexpr char kUserPin[] = "User#Pin42";
inline constexpr char kSignUsage[] = "keyUsage=critical,digitalSignature\n";
inline constexpr char kExchUsage[] = "keyUsage=critical,keyEncipherment,dataEncipherment\n";
inline const std::string kDeviceReader(tokensim::testkit::kTokenReader);

// The token's factory device-authentication key.
inline std::vector<uint8_t> FactoryDevKey() {
  return {tokensim::kDefaultDevKey.begin(), tokensim::kDefaultDevKey.end()};
}

class GmDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sim_.root() / "c" / "kivlog");
    sim_.insert(kDeviceReader);
    ASSERT_EQ(proxy_.Load(PEMBERX_LIBRARY, "", &args_), 0u);
    device_ = NewDevice();
    ASSERT_EQ(device_->Connect(), 0u);
  }
  void TearDown() override {
    device_.reset();
    proxy_.Unload();
  }

  std::unique_ptr<CGMDevice> NewDevice() {
    return std::make_unique<CGMDevice>(&proxy_, kDeviceReader, "LQT Corvane CSP");
  }
  // A fresh, connected device object for the same token (empty certificate
  // list and using container).
  void Reconnect() {
    device_ = NewDevice();
    ASSERT_EQ(device_->Connect(), 0u);
  }
  // The application, with the user logged in.
  void Initialise() {
    const std::vector<uint8_t> key = FactoryDevKey();
    ASSERT_EQ(device_->Initiliaze(kAppName, key.data(), static_cast<uint32_t>(key.size()), kSoPin,
                                  kUserPin, 10, "VELK TOKEN"),
              0u);
    Login();
  }
  void Login() {
    uint32_t left = 0;
    ASSERT_EQ(device_->VerifyPIN(1, kUserPin, &left), 0u);
  }
  // The authority for the certificates; made on first use.
  testkit::TestCa& Ca() {
    if (ca_.dir().empty()) {
      EXPECT_TRUE(ca_.Create(scratch_.path(), "ca", "sm2", "/CN=Velk Device Test CA"));
      EXPECT_TRUE(testkit::Sh(scratch_.path(),
                              "openssl genpkey -algorithm SM2 -out throwaway.key && "
                              "openssl req -new -key throwaway.key -subj '/CN=throwaway' "
                              "-sigopt distid:1234567812345678 -out throwaway.csr"));
    }
    return ca_;
  }

  HCONTAINER Create(const std::string& name) {
    std::string n = name;
    HCONTAINER c = nullptr;
    EXPECT_EQ(proxy_.Call(&SkfEntryPoints::SKF_CreateContainer, device_->ApplicationHandle(), n.data(), &c), 0u);
    return c;
  }
  void Close(HCONTAINER c) { proxy_.Call(&SkfEntryPoints::SKF_CloseContainer, c); }
  ECCPUBLICKEYBLOB GenerateSm2(HCONTAINER c) {
    ECCPUBLICKEYBLOB key{};
    EXPECT_EQ(proxy_.Call(&SkfEntryPoints::SKF_GenECCKeyPair, c, ULONG{SGD_SM2_1}, &key), 0u);
    return key;
  }
  ULONG Import(HCONTAINER c, bool signing, Bytes der) {
    return proxy_.Call(&SkfEntryPoints::SKF_ImportCertificate, c, BOOL{signing}, der.data(),
                       static_cast<ULONG>(der.size()));
  }
  // Whether the named container holds that certificate (length > 0).
  bool HasCertificate(const std::string& container, bool signing) {
    std::string n = container;
    HCONTAINER c = nullptr;
    if (proxy_.Call(&SkfEntryPoints::SKF_OpenContainer, device_->ApplicationHandle(), n.data(), &c) != 0) {
      return false;
    }
    ULONG length = 0;
    const ULONG rc = proxy_.Call(&SkfEntryPoints::SKF_ExportCertificate, c, BOOL{signing}, nullptr, &length);
    Close(c);
    return rc == 0 && length > 0;
  }
  std::vector<std::string> Containers() {
    std::vector<char> list(1024, '\0');
    ULONG length = static_cast<ULONG>(list.size());
    EXPECT_EQ(proxy_.Call(&SkfEntryPoints::SKF_EnumContainer, device_->ApplicationHandle(), list.data(), &length), 0u);
    std::vector<std::string> names;
    for (size_t pos = 0; pos < list.size() && list[pos] != '\0';) {
      names.emplace_back(list.data() + pos);
      pos += names.back().size() + 1;
    }
    return names;
  }

  // A certificate for a key generated on the token, signed by the
  // authority with SM3 and the default identity.
  Bytes IssueFor(const std::string& name, const ECCPUBLICKEYBLOB& key, const char* usage) {
    testkit::TestCa& ca = Ca();
    const skftest::sm2::Pkey pub = skftest::sm2::KeyOf(key);
    FILE* f = std::fopen((scratch_ / (name + ".pub.pem")).c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    EXPECT_EQ(PEM_write_PUBKEY(f, pub.get()), 1);
    std::fclose(f);
    testkit::WriteText(scratch_ / (name + ".ext"), usage);
    EXPECT_TRUE(testkit::Sh(
        scratch_.path(), "openssl x509 -req -in throwaway.csr -vfyopt distid:1234567812345678 -CA '" +
                             ca.dir() + "/ca.pem' -CAkey '" + ca.dir() + "/ca.key.pem' -force_pubkey " + name +
                             ".pub.pem -sm3 -sigopt distid:1234567812345678 -set_serial " +
                             std::to_string(++serial_) + " -days 30 -subj '/CN=" + name + "' -extfile " + name +
                             ".ext -outform DER -out " + name + ".der"));
    return testkit::ReadFile(scratch_ / (name + ".der"));
  }
  // A certificate for a key of OpenSSL's ("sm2" or "rsa"); the key stays in
  // the authority's folder as name.key.pem.
  Bytes IssueOther(const std::string& name, const std::string& kind, const char* usage) {
    testkit::TestCa& ca = Ca();
    EXPECT_TRUE(ca.Issue(name, "/CN=" + name, usage, "", "", kind));
    return ca.File(name + ".der");
  }
  testkit::PkeyPtr OtherKey(const std::string& name) { return testkit::LoadKey(Ca().dir() + "/" + name + ".key.pem"); }

  // Commands that reached the card since the trace was enabled.
  std::vector<Bytes> Commands() const {
    std::vector<Bytes> out;
    for (const auto& line : sim_.trace(kDeviceReader)) {
      if (line.direction == '>') out.push_back(line.bytes);
    }
    return out;
  }
  size_t CommandCount(uint8_t ins) const {
    size_t n = 0;
    for (const Bytes& c : Commands()) n += c.size() >= 2 && c[0] == 0x80 && c[1] == ins;
    return n;
  }

  tokensim::testkit::SimFolder sim_;
  SdkInitArgs args_;
  CGMDeviceProxy proxy_{"LQT Corvane CSP"};
  std::unique_ptr<CGMDevice> device_;
  testkit::ScratchDir scratch_;
  testkit::TestCa ca_;
  int serial_ = 100;
};

}  // namespace tessmoor::testing
