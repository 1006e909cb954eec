// CCryptoProvider over "LQT Corvane CSP" on an emulated token: a request
// whose key stays on the token, the issued certificate imported after the
// key comparison, and PFX keys imported into a token container as keys that
// cannot leave it again, with nothing of them in the software provider's
// folder.
#include "foundation/cryptoapi/crypto_provider.h"
#include "foundation/testkit/openssl_cli.h"
#include "softcsp_fixture.h"
#include "token_setup.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace tessmoor;
using testkit::ReadFile;
using testkit::Sh;
using Bytes = std::vector<uint8_t>;

// Name of the token's CSP, made reachable by the registrations in SetUp.
constexpr char kTokenProvider[] = "LQT Corvane CSP";

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

class TokenContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sim_.root() / "c" / "kivlog");
    // A token in reader 0, then the device stack pointed at the built libraries, so CreateByName
    // on kTokenProvider reaches the emulated token.
    ASSERT_EQ(enginetest::InsertToken(sim_, enginetest::Reader(0)), "");
    ASSERT_EQ(enginetest::SetDeviceStackText("CSPPath", DORNFEL_LIBRARY), 0);
    ASSERT_EQ(enginetest::SetDeviceStackText("SKFPath", PEMBERX_LIBRARY), 0);
    ASSERT_EQ(enginetest::SetDeviceStackText("YlvanePath", YLVANE_SCRIPT_LIBRARY), 0);
    // RTLD_NOW makes the load fail at once on an unresolved symbol; DllRegisterServer must return
    // 0, and the software provider is registered too, so SoftwareFiles can show nothing went
    // there.
    void* shell = dlopen(GRISHOLT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(shell, nullptr);
    auto registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(shell, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), 0);
    ASSERT_TRUE(softcsptest::RegisterSoftProvider());
    // The dialog script answers each PIN prompt with the user PIN, 200 lines so no prompt in a
    // test runs out; both environment variables are set before any provider is created.
    const std::filesystem::path script = sim_.root() / "dialogs.script";
    ::setenv("VELK_YLVANE_SCRIPT", script.c_str(), 1);
    ::setenv("VELK_YLVANE_TRANSCRIPT", (sim_.root() / "dialogs.transcript").c_str(), 1);
    std::ofstream out(script, std::ios::trunc);
    for (int i = 0; i < 200; ++i) out << "pin " << enginetest::kUserPin << '\n';
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(Sh(dir_.path(), "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=Token-CA "
                                "-days 30 -out ca.pem"));
  }

  // Files below the user's software containers.
  std::size_t SoftwareFiles() const {
    // Counts regular files at any depth under the user's Microsoft folder; with an error_code a
    // missing folder counts 0, and the loop stops on any iteration error.
    const passwd* pw = getpwuid(geteuid());
    const std::filesystem::path folder = sim_.root() / "c/Users" / pw->pw_name / "AppData/Roaming/Microsoft";
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
      n += it->is_regular_file() ? 1 : 0;
    return n;
  }

  // Returns a usage's certificate as DER, or empty when ExportCertificate fails, so "no
  // certificate" is testable.
  Bytes CertificateOf(CCryptoProvider& provider, uint32_t usage) {
    std::unique_ptr<CX509Certificate> cert;
    if (provider.ExportCertificate(usage, cert) != 0) return {};
    uint32_t length = 0;
    cert->ToBuffer(nullptr, &length);
    Bytes der(length);
    cert->ToBuffer(der.data(), &length);
    return der;
  }

  tokensim::testkit::SimFolder sim_;
  testkit::ScratchDir dir_;
};

TEST_F(TokenContainerTest, RequestKeyStaysOnTheToken) {
  CCryptoProvider provider;
  ASSERT_EQ(Hex(provider.CreateByName(kTokenProvider)), Hex(0));
  char name[64];
  uint32_t nameLength = sizeof name;
  ASSERT_EQ(provider.GetContainerName(name, &nameLength), 0u);
  // The new container exists on the token and is the only one there.
  EXPECT_EQ(enginetest::Containers(enginetest::Reader(0)), std::vector<std::string>{name});
  Bytes request(4096);
  uint32_t length = 4096;
  // The key is generated on the token; openssl verifying the request shows its public key matches
  // the signature.
  ASSERT_EQ(Hex(provider.GenCertRequest(true, 2048, "Token Holder", request.data(), &length)), Hex(0));
  request.resize(length);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "req.der", request));
  EXPECT_TRUE(Sh(dir_.path(), "openssl req -inform DER -in req.der -verify -noout"));
  ASSERT_TRUE(Sh(dir_.path(), "openssl x509 -req -inform DER -in req.der -CA ca.pem -CAkey ca.key "
                              "-set_serial 9 -days 30 -outform DER -out req.cer"));
  // A certificate from the same CA for another key, serial 10 against 9, so only the key
  // comparison rejects it.
  ASSERT_TRUE(Sh(dir_.path(), "openssl req -new -newkey rsa:2048 -nodes -keyout other.key -subj /CN=Other "
                              "-outform DER -out other.der && openssl x509 -req -inform DER -in other.der "
                              "-CA ca.pem -CAkey ca.key -set_serial 10 -days 30 -outform DER -out other.cer"));
  const Bytes foreign = ReadFile(dir_ / "other.cer");
  EXPECT_EQ(Hex(provider.ImportCert(1, foreign.data(), static_cast<uint32_t>(foreign.size()))),
            Hex(KMR_INVALID_DATA));
  EXPECT_TRUE(CertificateOf(provider, 1).empty()) << "the foreign certificate was not written";
  const Bytes issued = ReadFile(dir_ / "req.cer");
  ASSERT_EQ(Hex(provider.ImportCert(1, issued.data(), static_cast<uint32_t>(issued.size()))), Hex(0));
  EXPECT_EQ(CertificateOf(provider, 1), issued);
  // No file at all under the software provider's folder: neither the key nor the certificate was
  // stored there.
  EXPECT_EQ(SoftwareFiles(), 0u);
}

TEST_F(TokenContainerTest, PfxKeysGoToTheTokenOnly) {
  struct Case {
    const char* name;
    unsigned bits;
    const char* passout;
    const char* password;
  };
  // The second case exports with an empty password and imports with nullptr.
  for (const Case& c : {Case{"pfx1024", 1024, "pass:secret", "secret"}, Case{"pfx2048", 2048, "pass:", nullptr}}) {
    SCOPED_TRACE(c.name);
    const std::string n = c.name;
    ASSERT_TRUE(Sh(dir_.path(), "openssl req -x509 -newkey rsa:" + std::to_string(c.bits) + " -nodes -keyout " +
                                    n + ".key -subj /CN=" + n + " -days 30 -out " + n + ".pem && "
                                    "openssl pkcs12 -export -in " + n + ".pem -inkey " + n +
                                    ".key -certfile ca.pem -passout " + c.passout + " -out " + n + ".p12 && "
                                    "openssl x509 -in " + n + ".pem -outform DER -out " + n + ".cer"));
    const Bytes pfx = ReadFile(dir_ / (n + ".p12"));
    CCryptoProvider provider;
    ASSERT_EQ(Hex(provider.CreateByName(kTokenProvider)), Hex(0));
    // The PFX goes into the token container; the exchange certificate must be the leaf in DER.
    ASSERT_EQ(Hex(provider.ImportPfx12(0, pfx.data(), static_cast<uint32_t>(pfx.size()), c.password)), Hex(0));
    EXPECT_EQ(CertificateOf(provider, 2), ReadFile(dir_ / (n + ".cer")));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(velk_CryptGetUserKey(provider.GetProvHandle(), AT_KEYEXCHANGE, &key));
    DWORD length = 0;
    // Private export of the token key must fail; the error code is not checked here.
    EXPECT_FALSE(velk_CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &length));
    velk_CryptDestroyKey(key);
    RsaPublicKeyPart record{};
    // The public part read back from the token shows the imported key's size.
    ASSERT_EQ(provider.ExportPublicKey(2, &record), 0u);
    EXPECT_EQ(record.bitLength, c.bits);
    EXPECT_EQ(SoftwareFiles(), 0u) << "nothing of the PFX in the software provider's folder";
  }
}

}  // namespace
