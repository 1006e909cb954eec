// One emulated token opened through the SKF binding on libpemberx.so, for
// the tests of the container session, its message handlers and its digest
// signer and verifier: an application with the user logged in, containers
// with keys made on the token, and certificates for those keys issued by a
// test authority with "openssl x509 -req -force_pubkey".
#pragma once

#include "devices/gm_device_proxy.h"
#include "devices/skf_device_auth.h"
#include "devices/skf_device_info.h"
#include "devices/tests/gm_test_data.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/testkit/test_ca.h"

#include "testkit.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessmoor::testing {

using testkit::Bytes;

inline constexpr char kAppName[] = "VELK_APP";
inline constexpr char kAdminPin[] = "AdminPin#77";
inline constexpr char kUserPin[] = "UserPin#42";
inline const std::string kReader(tokensim::testkit::kTokenReader);

// A public key of `type` made from the parameters in `bld` (freed here),
// written to `path` as PEM.
inline bool WritePublicKeyPem(const std::string& path, const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  const bool made = EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (!made) return false;
  FILE* f = std::fopen(path.c_str(), "w");
  const bool written = f != nullptr && PEM_write_PUBKEY(f, pkey) == 1;
  if (f != nullptr) std::fclose(f);
  EVP_PKEY_free(pkey);
  return written;
}

// The SM2 or RSA public key of a token record as a PEM file.
inline bool WritePublicKeyPem(const std::string& path, const ECCPUBLICKEYBLOB& key) {
  uint8_t point[65] = {0x04};
  std::copy_n(key.XCoordinate + 32, 32, point + 1);
  std::copy_n(key.YCoordinate + 32, 32, point + 33);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
  return WritePublicKeyPem(path, "SM2", bld);
}

inline bool WritePublicKeyPem(const std::string& path, const RSAPUBLICKEYBLOB& key) {
  const int bytes = static_cast<int>(key.BitLen / 8);
  BIGNUM* n = BN_bin2bn(key.Modulus + 256 - bytes, bytes, nullptr);
  BIGNUM* e = BN_bin2bn(key.PublicExponent, 4, nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  const bool written = WritePublicKeyPem(path, "RSA", bld);
  BN_free(n);
  BN_free(e);
  return written;
}

// The data length of each DigestUpdate (80 B8), EncryptUpdate (80 A8) or
// DecryptUpdate (80 B0) command in a trace: extended Lc (00 hh ll) or short.
inline std::vector<size_t> CommandDataLengths(const std::vector<tokensim::testkit::TraceLine>& trace,
                                              uint8_t ins) {
  std::vector<size_t> lengths;
  for (const auto& line : trace) {
    const Bytes& c = line.bytes;
    if (line.direction != '>' || c.size() < 5 || c[0] != 0x80 || c[1] != ins) continue;
    if (c[4] == 0 && c.size() >= 7) {
      lengths.push_back((size_t{c[5]} << 8) | c[6]);
    } else {
      lengths.push_back(c[4]);
    }
  }
  return lengths;
}

class GmToken : public ::testing::Test {
 protected:
  // An SM2 signing certificate `name` from the test CA, read into `cert`
  // (its DER in `der`), with its private key in `key`.
  void IssueSm2Signer(const std::string& name, CX509Certificate& cert, Bytes& der, testkit::PkeyPtr& key) {
    ASSERT_TRUE(ca_.Issue(name, "/CN=" + name, "keyUsage=critical,digitalSignature\n", "", "", "sm2"));
    der = ca_.File(name + ".der");
    ASSERT_EQ(cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
    key = testkit::LoadKey(ca_.dir() + "/" + name + ".key.pem");
    ASSERT_TRUE(key);
  }

  void SetUp() override {
    std::filesystem::create_directories(sim_.root() / "c" / "kivlog");
    sim_.insert(kReader);
    ASSERT_EQ(proxy_.Load(PEMBERX_LIBRARY, "", &args_), 0u);
    std::string name = kReader;
    ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_ConnectDev, name.data(), &dev_), 0u);
    DEVINFO info{};
    ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_GetDevInfo, dev_, &info), 0u);
    ASSERT_EQ(SkfDeviceAuthenticate(proxy_, dev_, info.DevAuthAlgId, tokensim::kDefaultDevKey), 0u);
    std::string app = kAppName;
    ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_CreateApplication, dev_, app.data(), const_cast<char*>(kAdminPin),
                          15, const_cast<char*>(kUserPin), 15, SECURE_ANYONE_ACCOUNT, &app_),
              0u);
    ULONG left = 0;
    ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_VerifyPIN, app_, 1, const_cast<char*>(kUserPin), &left), 0u);
    ASSERT_TRUE(ca_.Create(dir_.path(), "ca", "sm2", "/CN=Velk Test SM2 CA"));
    ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl genpkey -algorithm SM2 -out throwaway.key && "
                                         "openssl req -new -key throwaway.key -subj '/CN=throwaway' "
                                         "-sigopt distid:1234567812345678 -out throwaway.csr"));
  }
  void TearDown() override {
    for (HCONTAINER c : containers_) proxy_.Call(&SkfEntryPoints::SKF_CloseContainer, c);
    if (app_ != nullptr) proxy_.Call(&SkfEntryPoints::SKF_CloseApplication, app_);
    if (dev_ != nullptr) proxy_.Call(&SkfEntryPoints::SKF_DisConnectDev, dev_);
    proxy_.Unload();
    if (library_ != nullptr) dlclose(library_);
  }

  HCONTAINER CreateContainer(const std::string& name) {
    std::string n = name;
    HCONTAINER c = nullptr;
    EXPECT_EQ(proxy_.Call(&SkfEntryPoints::SKF_CreateContainer, app_, n.data(), &c), 0u);
    if (c != nullptr) containers_.push_back(c);
    return c;
  }
  // A container with an SM2 signing key made on the token and a signing
  // certificate for it; `pubPem` receives the key's PEM file name.
  HCONTAINER Sm2Container(const std::string& name, ECCPUBLICKEYBLOB* pub = nullptr) {
    HCONTAINER c = CreateContainer(name);
    ECCPUBLICKEYBLOB key{};
    EXPECT_EQ(proxy_.Call(&SkfEntryPoints::SKF_GenECCKeyPair, c, SGD_SM2_1, &key), 0u);
    EXPECT_TRUE(WritePublicKeyPem(dir_ / (name + ".pub.pem"), key));
    EXPECT_TRUE(Issue(name));
    EXPECT_EQ(ImportCert(c, true, Der(name)), 0u);
    if (pub != nullptr) *pub = key;
    return c;
  }
  // A container with an RSA signing key made on the token and its
  // certificate.
  HCONTAINER RsaContainer(const std::string& name, ULONG bits = 2048) {
    HCONTAINER c = CreateContainer(name);
    RSAPUBLICKEYBLOB key{};
    EXPECT_EQ(proxy_.Call(&SkfEntryPoints::SKF_GenRSAKeyPair, c, bits, &key), 0u);
    EXPECT_TRUE(WritePublicKeyPem(dir_ / (name + ".pub.pem"), key));
    EXPECT_TRUE(Issue(name));
    EXPECT_EQ(ImportCert(c, true, Der(name)), 0u);
    return c;
  }
  // name.pem / name.der for the key in name.pub.pem, signed by the SM2 CA.
  bool Issue(const std::string& name) {
    const std::string caDir = ca_.dir();
    testkit::WriteText(dir_ / (name + ".ext"), "keyUsage=critical,digitalSignature,keyEncipherment\n");
    return testkit::Sh(dir_.path(),
                       "openssl x509 -req -in throwaway.csr -vfyopt distid:1234567812345678 -CA '" + caDir +
                           "/ca.pem' -CAkey '" + caDir + "/ca.key.pem' -force_pubkey " + name +
                           ".pub.pem -sm3 -sigopt distid:1234567812345678 -set_serial " +
                           std::to_string(++serial_) + " -days 30 -subj '/CN=" + name + "' -extfile " + name +
                           ".ext -out " + name + ".pem") &&
           testkit::Sh(dir_.path(), "openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der");
  }
  Bytes Der(const std::string& name) const { return testkit::ReadFile(dir_ / (name + ".der")); }
  ULONG ImportCert(HCONTAINER c, bool signing, Bytes der) {
    return proxy_.Call(&SkfEntryPoints::SKF_ImportCertificate, c, signing ? TRUE : FALSE, der.data(),
                       static_cast<ULONG>(der.size()));
  }
  // A library function the binding does not bind (key imports the tests
  // need to prepare a container).
  template <class Fn>
  Fn Extra(const char* name) {
    if (library_ == nullptr) library_ = dlopen(PEMBERX_LIBRARY, RTLD_NOW);
    return reinterpret_cast<Fn>(dlsym(library_, name));
  }
  // name.key.pem (OpenSSL's SM2 key) and its certificate name.der from the
  // test authority, imported as the container's exchange key pair and
  // exchange certificate.
  void ImportSm2Exchange(HCONTAINER c, const std::string& name) {
    ASSERT_TRUE(ca_.Issue(name, "/CN=" + name, "keyUsage=critical,keyEncipherment,dataEncipherment\n", "", "", "sm2"));
    testkit::PkeyPtr key = testkit::LoadKey(ca_.dir() + "/" + name + ".key.pem");
    ASSERT_TRUE(key);
    BIGNUM* d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    uint8_t point[65] = {};
    size_t pointLen = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen), 1);
    ASSERT_EQ(pointLen, 65u);
    ECCPUBLICKEYBLOB pub{};
    pub.BitLen = 256;
    std::copy_n(point + 1, 32, pub.XCoordinate + 32);
    std::copy_n(point + 33, 32, pub.YCoordinate + 32);
    ECCPRIVATEKEYBLOB pri{};
    pri.BitLen = 256;
    BN_bn2binpad(d, pri.PrivateKey + 32, 32);
    BN_clear_free(d);
    auto import = Extra<decltype(&::SKF_ImportECCKeyPairEx)>("SKF_ImportECCKeyPairEx");
    ASSERT_NE(import, nullptr);
    ASSERT_EQ(import(c, 0, pub, pri), 0u);
    ASSERT_EQ(ImportCert(c, false, ca_.File(name + ".der")), 0u);
  }
  // The same with an RSA-2048 key of OpenSSL.
  void ImportRsaExchange(HCONTAINER c, const std::string& name) {
    ASSERT_TRUE(ca_.Issue(name, "/CN=" + name, "keyUsage=critical,keyEncipherment,dataEncipherment\n", "", "", "rsa"));
    testkit::PkeyPtr key = testkit::LoadKey(ca_.dir() + "/" + name + ".key.pem");
    ASSERT_TRUE(key);
    RSAPRIVATEKEYBLOBEX blob{};
    blob.BitLen = 2048;
    auto put = [&](const char* param, uint8_t* field, int width) {
      BIGNUM* v = nullptr;
      ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), param, &v), 1);
      ASSERT_EQ(BN_bn2binpad(v, field, width), width);
      BN_clear_free(v);
    };
    put(OSSL_PKEY_PARAM_RSA_N, blob.Modulus, 256);
    put(OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4);
    put(OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, 256);
    put(OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, 128);
    put(OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, 128);
    put(OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, 128);
    put(OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, 128);
    put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, 128);
    auto import = Extra<decltype(&::SKF_ImportRSAKeyPairEx)>("SKF_ImportRSAKeyPairEx");
    ASSERT_NE(import, nullptr);
    ASSERT_EQ(import(c, 0, blob), 0u);
    OPENSSL_cleanse(&blob, sizeof blob);
    ASSERT_EQ(ImportCert(c, false, ca_.File(name + ".der")), 0u);
  }
  std::string KmLog() const {
    return LogFilesUnder(sim_.root());
  }
  std::vector<tokensim::testkit::TraceLine> Trace() const { return sim_.trace(kReader); }
  void StartTrace() const { sim_.enableTrace(kReader); }

  tokensim::testkit::SimFolder sim_;
  testkit::ScratchDir dir_;
  testkit::TestCa ca_;
  SdkInitArgs args_;
  CGMDeviceProxy proxy_{"LQT Corvane CSP"};
  DEVHANDLE dev_ = nullptr;
  HAPPLICATION app_ = nullptr;
  std::vector<HCONTAINER> containers_;
  int serial_ = 0x3000;
  void* library_ = nullptr;
};

}  // namespace tessmoor::testing
