// The provider road as a Linux program runs it: two emulated tokens with
// "VELK_APP", the device stack configured as an installer would, Grisholt
// registered by loading it and calling DllRegisterServer (as regsvr32
// does), then through the platform's CryptoAPI: a new key set "road" on
// the second token (the user chooses it and gives the PIN), listed by
// PP_ENUMCONTAINERS and present on that token only, released, deleted.
// The dialog library is the one given on the command line. Built as
// csp_road it is the scripted stand-in, answered from the script this
// program writes; built as csp_road_qt it is the real libylvane.so, run
// offscreen, whose windows a driver answers as a user would. Both keep the
// same transcript of the dialogs seen. Exit status 0 when every step held.
//
// Then the signing road on the second token: key pairs generated in two new
// key sets (RSA 2048 and SM2), hashes signed (one PIN dialog per signature),
// the public keys taken out as SubjectPublicKeyInfo for OpenSSL, which
// checks the signatures, and the provider's own verification accepting
// them and refusing a changed byte.
//
//   csp_road GRISHOLT DORNFEL PEMBERX DIALOGS
#include "skf/skf.h"
#include "testkit.h"
#include "token_setup.h"
#include "velk/capi.h"
#include "velk/registry.h"

#ifdef VELK_ROAD_REAL_DIALOGS
#include <QComboBox>
#include <QWidget>

#include <memory>
#include <mutex>

#include "window_driver.h"
#endif

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using enginetest::Containers;
using enginetest::InsertToken;
using enginetest::SetDeviceStackText;

constexpr char kProvider[] = "LQT Corvane CSP";
const std::array<std::string, 2> kReaders = {enginetest::Reader(0), enginetest::Reader(1)};

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

#ifndef VELK_ROAD_REAL_DIALOGS
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The scripted dialogs: answers in the script file, calls in the transcript.
class Dialogs {
 public:
  explicit Dialogs(const std::filesystem::path& folder)
      : script_(folder / "dialogs.script"), transcript_(folder / "dialogs.transcript") {
    ::setenv("VELK_YLVANE_SCRIPT", script_.c_str(), 1);
    ::setenv("VELK_YLVANE_TRANSCRIPT", transcript_.c_str(), 1);
  }
  void answer(const std::vector<std::string>& lines) {
    std::ofstream out(script_, std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
  }
  void forget() { std::filesystem::remove(transcript_); }
  std::vector<std::string> calls() const { return Lines(transcript_); }
  void finish() {}
  std::vector<std::string> unexpected() const { return {}; }

 private:
  std::filesystem::path script_, transcript_;
};
#else
// The real dialogs, offscreen: a driver answers each window on the GUI
// thread from the same answer lines the script takes and keeps the
// transcript the scripted library would write (the PIN itself left out).
class Dialogs {
 public:
  explicit Dialogs(const std::filesystem::path&) { ::setenv("QT_QPA_PLATFORM", "offscreen", 1); }
  ~Dialogs() { finish(); }

  void answer(const std::vector<std::string>& lines) {
    finish();
    std::vector<dialogtest::WindowDriver::Step> steps;
    for (const std::string& line : lines)
      steps.push_back([this, line](QWidget* w) { Answer(w, line); });
    driver_ = std::make_unique<dialogtest::WindowDriver>(std::move(steps));
    driver_->attach();
  }
  void forget() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Stops the driver; windows it closed unanswered are kept as unexpected.
  void finish() {
    if (driver_ == nullptr) return;
    driver_->stop();
    std::lock_guard lock(mutex_);
    for (const std::string& title : driver_->extraWindows()) unexpected_.push_back(title);
    driver_.reset();
  }
  std::vector<std::string> unexpected() const {
    std::lock_guard lock(mutex_);
    return unexpected_;
  }

 private:
  void Record(const std::string& line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
  }

  void Answer(QWidget* window, const std::string& line) {
    const std::string kind = window->objectName().toStdString();
    auto* ok = dialogtest::button(window, "IDOK");
    if (kind == "5000" && line.rfind("select ", 0) == 0 && ok != nullptr) {
      auto* list = window->findChild<QComboBox*>(QStringLiteral("5002"));
      std::string call = "SelectLabel " + std::to_string(list ? list->count() : 0) + " ";
      for (int i = 0; list != nullptr && i < list->count(); ++i)
        call += (i ? "|" : "") + list->itemText(i).toStdString();
      if (list != nullptr) list->setCurrentIndex(std::stoi(line.substr(7)));
      Record(call + " -> " + line);
      dialogtest::click(window, "IDOK");
    } else if (kind == "5001" && line.rfind("pin ", 0) == 0 && ok != nullptr) {
      dialogtest::typeInto(window, "5003", QString::fromStdString(line.substr(4)));
      Record("GetUserPin -> pin");
      dialogtest::click(window, "IDOK");
    } else {
      Record("Unexpected \"" + window->windowTitle().toStdString() + "\" -> cancel");
      {
        std::lock_guard lock(mutex_);
        unexpected_.push_back(window->windowTitle().toStdString());
      }
      window->close();
    }
  }

  std::unique_ptr<dialogtest::WindowDriver> driver_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::string> unexpected_;
};
#endif

std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  std::size_t n = 0;
  for (const std::string& l : lines) n += l == line ? 1 : 0;
  return n;
}

// OpenSSL's verdict on a CryptoAPI signature (RSA: little-endian PKCS#1
// with DigestInfo; SM2: r then s over the digest) with the key's
// SubjectPublicKeyInfo.
bool OpenSslVerifies(const std::vector<std::uint8_t>& spki, std::vector<std::uint8_t> signature,
                     const std::vector<std::uint8_t>& digest, bool rsa) {
  const unsigned char* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(ctx) == 1;
  std::vector<std::uint8_t> der;
  if (rsa) {
    std::reverse(signature.begin(), signature.end());
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
    der = signature;
  } else {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                   BN_bin2bn(signature.data() + 32, 32, nullptr));
    der.resize(static_cast<std::size_t>(i2d_ECDSA_SIG(sig, nullptr)));
    unsigned char* q = der.data();
    i2d_ECDSA_SIG(sig, &q);
    ECDSA_SIG_free(sig);
  }
  ok = ok && EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// One key set on the second token: a key pair, a signature checked by
// OpenSSL and by the provider, the key set deleted again.
void SigningRoad(const char* container, ALG_ID keyAlgorithm, DWORD keySpec, ALG_ID hashAlgorithm,
                 const EVP_MD* md, Dialogs& dialogs) {
  const std::string name = container;
  const bool rsa = keyAlgorithm == AT_SIGNATURE;
  dialogs.answer({"select 1", "pin 1234", "pin 1234", "pin 1234"});
  dialogs.forget();
  HCRYPTPROV prov = 0;
  Check(velk_CryptAcquireContextA(&prov, container, kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET),
        "new key set \"" + name + "\"");
  HCRYPTKEY pair = 0;
  Check(velk_CryptGenKey(prov, keyAlgorithm, rsa ? 0x08000000u : 0u, &pair), "key pair generated");
  const std::string message = "the provider road";
  HCRYPTHASH hash = 0;
  Check(velk_CryptCreateHash(prov, hashAlgorithm, 0, 0, &hash) &&
            velk_CryptHashData(hash, reinterpret_cast<const BYTE*>(message.data()),
                               static_cast<DWORD>(message.size()), 0),
        "message hashed");
  const std::size_t pinsBefore = Count(dialogs.calls(), "GetUserPin -> pin");
  DWORD length = 0;
  std::vector<std::uint8_t> signature;
  if (velk_CryptSignHashA(hash, keySpec, nullptr, 0, nullptr, &length)) {
    signature.resize(length);
    if (!velk_CryptSignHashA(hash, keySpec, nullptr, 0, signature.data(), &length)) signature.clear();
  }
  Check(signature.size() == (rsa ? 256u : 64u), "signed");
  Check(Count(dialogs.calls(), "GetUserPin -> pin") == pinsBefore + 1,
        "one PIN dialog for the signature");
  DWORD spkiLength = 0;
  std::vector<std::uint8_t> spki;
  if (velk_CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING,
                                    nullptr, &spkiLength)) {
    spki.resize(spkiLength);
    if (!velk_CryptExportPublicKeyInfo(prov, AT_SIGNATURE, X509_ASN_ENCODING, spki.data(),
                                       &spkiLength))
      spki.clear();
  }
  std::vector<std::uint8_t> digest(EVP_MD_get_size(md));
  unsigned int digestLength = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &digestLength, md, nullptr);
  Check(!spki.empty() && OpenSslVerifies(spki, signature, digest, rsa),
        "OpenSSL accepts the signature with the exported key");
  HCRYPTKEY imported = 0;
  Check(velk_CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, spki.data(),
                                      static_cast<DWORD>(spki.size()), &imported) &&
            velk_CryptVerifySignatureA(hash, signature.data(),
                                       static_cast<DWORD>(signature.size()), imported, nullptr, 0),
        "the provider accepts it");
  std::vector<std::uint8_t> changed = signature;
  if (!changed.empty()) changed[changed.size() / 2] ^= 0x01;
  Check(!velk_CryptVerifySignatureA(hash, changed.data(), static_cast<DWORD>(changed.size()),
                                    imported, nullptr, 0) &&
            velk_get_last_error() == NTE_BAD_SIGNATURE,
        "a changed byte is refused");
  velk_CryptDestroyKey(imported);
  velk_CryptDestroyHash(hash);
  velk_CryptDestroyKey(pair);
  Check(velk_CryptReleaseContext(prov, 0), "context released");
  dialogs.answer({"select 1", "pin 1234"});
  HCRYPTPROV none = 1;
  Check(velk_CryptAcquireContextA(&none, container, kProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET),
        "key set \"" + name + "\" deleted");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: csp_road GRISHOLT DORNFEL PEMBERX DIALOGS\n");
    return 2;
  }
  const std::string grisholt = argv[1], dornfel = argv[2], pemberx = argv[3],
                    dialogLibrary = argv[4];
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tokensim::testkit::SimFolder sim;
  std::filesystem::create_directories(sim.root() / "c" / "kivlog");
  Dialogs dialogs(sim.root());

  for (const std::string& reader : kReaders)
    Check(InsertToken(sim, reader).empty(), "personalised " + reader);
  Check(SetDeviceStackText("CSPPath", dornfel) == 0 && SetDeviceStackText("SKFPath", pemberx) == 0 &&
            SetDeviceStackText("YlvanePath", dialogLibrary) == 0,
        "device stack configured");

  void* shell = dlopen(grisholt.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto registerServer =
      shell ? reinterpret_cast<HRESULT (*)()>(dlsym(shell, "DllRegisterServer")) : nullptr;
  Check(registerServer != nullptr && registerServer() == 0, "Grisholt registered");

  dialogs.answer({"select 1", "pin 1234"});
  HCRYPTPROV prov = 0;
  Check(velk_CryptAcquireContextA(&prov, "road", kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET),
        "new key set \"road\"");
  const std::vector<std::string> asked = dialogs.calls();
  Check(asked.size() == 2 && asked[0] == "SelectLabel 2 " + kReaders[0] + "|" + kReaders[1] +
                                             " -> select 1",
        "the user chose the second token");

  std::vector<std::string> listed;
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    char name[65];
    DWORD length = sizeof name;
    if (!velk_CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length,
                                flags))
      break;
    listed.emplace_back(name, length);
  }
  Check(velk_get_last_error() == ERROR_NO_MORE_ITEMS && listed == std::vector<std::string>{"road"},
        "PP_ENUMCONTAINERS lists \"road\"");
  Check(velk_CryptReleaseContext(prov, 0), "context released");
  Check(Containers(kReaders[0]).empty() &&
            Containers(kReaders[1]) == std::vector<std::string>{"road"},
        "\"road\" is on the second token only");

  dialogs.answer({"select 1", "pin 1234"});
  HCRYPTPROV none = 1;
  Check(velk_CryptAcquireContextA(&none, "road", kProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET) &&
            none == 0,
        "key set \"road\" deleted");
  Check(Containers(kReaders[1]).empty(), "the second token has no container left");

  SigningRoad("road-rsa", AT_SIGNATURE, AT_SIGNATURE, CALG_SHA_256, EVP_sha256(), dialogs);
  SigningRoad("road-sm2", CALG_SM2_SIGN, CALG_SM2_SIGN, CALG_SM3, EVP_sm3(), dialogs);
  Check(Containers(kReaders[1]).empty(), "no key set left behind");
  dialogs.finish();
  Check(dialogs.unexpected().empty(), "no dialog came unasked");
  std::printf("%s\n", failures == 0 ? "road complete" : "road FAILED");
  return failures == 0 ? 0 : 1;
}
