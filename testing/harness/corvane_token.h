// An emulated token behind "LQT Corvane CSP" for tests of the CryptoAPI
// message paths: a fresh token folder and system root, one token with
// "VELK_APP" (token_setup.h), the device stack configured and Grisholt
// registered as an installer would, the PIN dialogs answered by the scripted
// dialog library. A key set with an RSA 2048 signature and exchange key pair
// is made on the token and each public key gets a certificate from a test
// authority; a software key with its certificate stands for the far side.
// Certificates and the software key are also written as PEM files for the
// openssl tool. Needs GRISHOLT_LIBRARY, DORNFEL_LIBRARY, PEMBERX_LIBRARY and
// YLVANE_SCRIPT_LIBRARY defined, and libpcsc-sim on LD_LIBRARY_PATH.
//
// Asked for KeyStore::Software, the same key set, certificates and files are
// made in a container of the software provider instead, registered into the
// fresh system root by the installer's script (needs SOFTCSP_LIBRARY and
// VELKREG_TOOL defined, and platform/softcsp/tests on the include path).
#pragma once

#include "testkit.h"
#include "token_setup.h"
#include "velk/capi.h"
#include "velk/openssl_owner.h"
#ifdef SOFTCSP_LIBRARY
#include "softcsp_fixture.h"
#endif

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace capitest {

using Bytes = std::vector<std::uint8_t>;
using PkeyPtr = velk::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = velk::OpenSslPtr<X509, X509_free>;

inline constexpr char kProvider[] = "LQT Corvane CSP";
inline constexpr char kKeySet[] = "capimsg";

// Where the key set lives: on the emulated token or in a software container.
enum class KeyStore { Token, Software };

inline const char* KeyStoreName(KeyStore store) { return store == KeyStore::Token ? "Token" : "Software"; }

inline Bytes ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command quietly; its exit status.
inline int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline Bytes Der(X509* cert) {
  Bytes der(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

class CorvaneToken {
 public:
  explicit CorvaneToken(KeyStore store = KeyStore::Token) : store_(store) { error_ = SetUp(); }
  ~CorvaneToken() {
    if (prov_ != 0) velk_CryptReleaseContext(prov_, 0);
    if (shell_ != nullptr) dlclose(shell_);
  }
  CorvaneToken(const CorvaneToken&) = delete;
  CorvaneToken& operator=(const CorvaneToken&) = delete;

  // The step that failed, empty when the token is ready.
  const std::string& error() const { return error_; }
  HCRYPTPROV prov() const { return prov_; }
  KeyStore store() const { return store_; }
  const std::filesystem::path& folder() const { return sim_.root(); }
  std::filesystem::path file(const std::string& name) const { return sim_.root() / name; }

  const Bytes& signCert() const { return signCert_; }      // the token's signature key
  const Bytes& exchangeCert() const { return exchangeCert_; }  // the token's exchange key
  const Bytes& softCert() const { return softCert_; }      // the software key
  EVP_PKEY* softKey() const { return softKey_.get(); }
  // PEM files: "ca.pem", "sign.pem", "exchange.pem", "soft.pem", "soft.key".

  // Answers the next dialogs with the user PIN.
  void Pins(int count = 64) const {
    std::ofstream out(script_, std::ios::trunc);
    for (int i = 0; i < count; ++i) out << "pin " << enginetest::kUserPin << '\n';
  }

  // A certificate from the test authority for a DER SubjectPublicKeyInfo.
  Bytes Issue(const Bytes& spki, const char* commonName) {
    const unsigned char* p = spki.data();
    PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    X509Ptr cert(X509_new());
    if (!key || !cert) return {};
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), caKey_.get(), EVP_sha256()) <= 0) return {};
    return Der(cert.get());
  }

  // The token's public key of a key pair as SubjectPublicKeyInfo.
  Bytes PublicKeyInfo(DWORD keySpec) const {
    DWORD length = 0;
    if (!velk_CryptExportPublicKeyInfo(prov_, keySpec, X509_ASN_ENCODING, nullptr, &length)) return {};
    Bytes spki(length);
    if (!velk_CryptExportPublicKeyInfo(prov_, keySpec, X509_ASN_ENCODING, spki.data(), &length))
      return {};
    spki.resize(length);
    return spki;
  }

 private:
  // The key set's provider registered and opened with a new key set.
  std::string OpenKeySet() {
    if (store_ == KeyStore::Software) {
#ifdef SOFTCSP_LIBRARY
      if (!softcsptest::RegisterSoftProvider()) return "software provider registration";
      if (!velk_CryptAcquireContextA(&prov_, kKeySet, softcsptest::kSoftProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        return "new software key set";
      return "";
#else
      return "software provider not built into this test";
#endif
    }
    std::filesystem::create_directories(sim_.root() / "c" / "kivlog");
    script_ = sim_.root() / "dialogs.script";
    ::setenv("VELK_YLVANE_SCRIPT", script_.c_str(), 1);
    ::setenv("VELK_YLVANE_TRANSCRIPT", (sim_.root() / "dialogs.transcript").c_str(), 1);
    if (std::string failed = enginetest::InsertToken(sim_, enginetest::Reader(0)); !failed.empty())
      return "personalisation: " + failed;
    if (enginetest::SetDeviceStackText("CSPPath", DORNFEL_LIBRARY) != 0 ||
        enginetest::SetDeviceStackText("SKFPath", PEMBERX_LIBRARY) != 0 ||
        enginetest::SetDeviceStackText("YlvanePath", YLVANE_SCRIPT_LIBRARY) != 0)
      return "device stack configuration";
    shell_ = dlopen(GRISHOLT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto registerServer =
        shell_ ? reinterpret_cast<HRESULT (*)()>(dlsym(shell_, "DllRegisterServer")) : nullptr;
    if (registerServer == nullptr || registerServer() != 0) return "provider registration";

    Pins();
    if (!velk_CryptAcquireContextA(&prov_, kKeySet, kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET))
      return "new key set";
    return "";
  }

  std::string SetUp() {
    if (std::string failed = OpenKeySet(); !failed.empty()) return failed;
    for (const DWORD spec : {DWORD{AT_SIGNATURE}, DWORD{AT_KEYEXCHANGE}}) {
      HCRYPTKEY pair = 0;
      if (!velk_CryptGenKey(prov_, spec, 2048u << 16, &pair)) return "key pair generation";
      velk_CryptDestroyKey(pair);
    }

    caKey_.reset(EVP_RSA_gen(2048));
    softKey_.reset(EVP_RSA_gen(2048));
    ca_.reset(X509_new());
    if (!caKey_ || !softKey_ || !ca_) return "software keys";
    X509_set_version(ca_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(ca_.get()), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(ca_.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Message Test Authority"), -1,
                               -1, 0);
    X509_set_issuer_name(ca_.get(), X509_get_subject_name(ca_.get()));
    X509_gmtime_adj(X509_getm_notBefore(ca_.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(ca_.get()), 365L * 24 * 3600);
    X509_set_pubkey(ca_.get(), caKey_.get());
    if (X509_sign(ca_.get(), caKey_.get(), EVP_sha256()) <= 0) return "authority certificate";

    signCert_ = Issue(PublicKeyInfo(AT_SIGNATURE), "Token Signer");
    exchangeCert_ = Issue(PublicKeyInfo(AT_KEYEXCHANGE), "Token Recipient");
    Bytes softSpki(static_cast<std::size_t>(i2d_PUBKEY(softKey_.get(), nullptr)));
    unsigned char* p = softSpki.data();
    i2d_PUBKEY(softKey_.get(), &p);
    softCert_ = Issue(softSpki, "Software Peer");
    if (signCert_.empty() || exchangeCert_.empty() || softCert_.empty()) return "certificates";

    WritePem("ca.pem", Der(ca_.get()));
    WritePem("sign.pem", signCert_);
    WritePem("exchange.pem", exchangeCert_);
    WritePem("soft.pem", softCert_);
    FILE* keyFile = std::fopen(file("soft.key").c_str(), "w");
    if (keyFile == nullptr) return "key file";
    PEM_write_PrivateKey(keyFile, softKey_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(keyFile);
    return "";
  }

  void WritePem(const std::string& name, const Bytes& der) const {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    FILE* out = std::fopen(file(name).c_str(), "w");
    if (out == nullptr) return;
    if (cert) PEM_write_X509(out, cert.get());
    std::fclose(out);
  }

  KeyStore store_;
  tokensim::testkit::SimFolder sim_;
  std::filesystem::path script_;
  std::string error_;
  void* shell_ = nullptr;
  HCRYPTPROV prov_ = 0;
  PkeyPtr caKey_, softKey_;
  X509Ptr ca_;
  long serial_ = 1;
  Bytes signCert_, exchangeCert_, softCert_;
};

}  // namespace capitest
