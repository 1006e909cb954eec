// CCryptoProvider and CCryptoProviderEnum over the software provider:
// requests checked by `openssl req -verify`, certificates issued by
// `openssl x509 -req`, PFX files of `openssl pkcs12 -export`.
#include "foundation/cryptoapi/crypto_provider.h"
#include "foundation/cryptoapi/crypto_provider_enum.h"
#include "foundation/testkit/openssl_cli.h"
#include "softcsp_fixture.h"

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

using namespace tessmoor;
using softcsptest::kSoftProvider;
using testkit::ReadFile;
using testkit::Sh;
using testkit::WriteFile;
using Bytes = std::vector<uint8_t>;

// Formats a result code as fixed-width hex so a failing EXPECT_EQ shows both codes readably; "0x",
// eight digits and the terminator take 11 of the 16 bytes.
std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// Each test gets the software provider from SoftProviderTest and a scratch folder holding a fresh
// self-signed CA (ca.pem, ca.key), which Issue signs with.
class CryptoProviderTest : public softcsptest::SoftProviderTest {
 protected:
  void SetUp() override {
    // The base fixture's setup runs first; a fatal failure anywhere in SetUp makes gtest skip the
    // test body.
    SoftProviderTest::SetUp();
    ASSERT_FALSE(dir_.path().empty());
    // The CA key is written with -nodes, so the later `openssl x509 -req` calls need no
    // passphrase.
    ASSERT_TRUE(Sh(dir_.path(), "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=Test-CA "
                                "-days 30 -out ca.pem"));
  }

  // Every container file of the user's software provider with its bytes
  // (the folder's lock file left out).
  std::map<std::string, Bytes> ContainerFiles() const {
    std::map<std::string, Bytes> files;
    const passwd* pw = getpwuid(geteuid());
    // The folder comes from the effective user's name under the fixture's root_, so the snapshot
    // covers only this user's software containers.
    const std::filesystem::path folder = std::filesystem::path(root_) / "c/Users" / pw->pw_name /
                                         "AppData/Roaming/Microsoft/Crypto/RSA";
    std::error_code ec;
    // With an error_code the iterator does not throw: a folder that does not exist yet gives an
    // empty map. Keying by file name makes two snapshots equal only when the same files hold the
    // same bytes.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      if (entry.path().filename() != ".lock")
        files[entry.path().filename().string()] = ReadFile(entry.path().string());
    return files;
  }

  // A request of the container, written to name.der.
  Bytes Request(CCryptoProvider& provider, bool generate, uint32_t bits, const char* cn,
                const std::string& name) {
    // 4096 is the length GenCertRequest reports for a null buffer, so one call is enough; on
    // success the vector is trimmed to the written length, and the .der file is what Issue and
    // `openssl req -verify` read.
    Bytes request(4096);
    uint32_t length = static_cast<uint32_t>(request.size());
    EXPECT_EQ(Hex(provider.GenCertRequest(generate, bits, cn, request.data(), &length)), Hex(0));
    request.resize(length);
    WriteFile(dir_ / (name + ".der"), request);
    return request;
  }

  // The CA's certificate for a request file.
  Bytes Issue(const std::string& name) {
    // The serial is fixed at 7; an empty result on tool failure lets callers ASSERT_FALSE(empty)
    // instead of reading a missing file.
    if (!Sh(dir_.path(), "openssl x509 -req -inform DER -in " + name + ".der -CA ca.pem -CAkey ca.key "
                         "-set_serial 7 -days 30 -outform DER -out " + name + ".cer"))
      return {};
    return ReadFile(dir_ / (name + ".cer"));
  }

  // Working directory of every Sh call: the CA, the requests and the issued certificates live
  // here.
  testkit::ScratchDir dir_;
};

TEST_F(CryptoProviderTest, RequestOfANewContainerVerifiesAndTakesItsCertificate) {
  CCryptoProvider provider;
  // CreateByName makes a new container in the software provider; its name is then read with the
  // two-call rule.
  ASSERT_EQ(provider.CreateByName(kSoftProvider), 0u);
  uint32_t nameLength = 0;
  ASSERT_EQ(provider.GetContainerName(nullptr, &nameLength), 0u);
  // 37 is a 36-character name plus its terminator; the loop below checks dashes at 8, 13, 18 and
  // 23, as in a GUID.
  ASSERT_EQ(nameLength, 37u);
  std::string name(nameLength, '\0');
  char shortName[36];
  uint32_t shortLength = sizeof shortName;
  // 36 bytes is one short of the 37 reported, so the call must be refused.
  EXPECT_EQ(Hex(provider.GetContainerName(shortName, &shortLength)), Hex(KMR_BUFFER_TOO_SMALL));
  ASSERT_EQ(provider.GetContainerName(name.data(), &nameLength), 0u);
  // Drops the terminator that nameLength counted, so name compares equal to plain strings later.
  name.pop_back();
  for (const size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(name[dash], '-') << name;
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << name;

  uint32_t length = 0;
  // For a null buffer the length reported is a fixed 4096, not the size of an actual request.
  EXPECT_EQ(provider.GenCertRequest(true, 2048, "Holder", nullptr, &length), 0u);
  EXPECT_EQ(length, 4096u);
  Bytes small(4095);
  length = 4095;
  EXPECT_EQ(Hex(provider.GenCertRequest(true, 2048, "Holder", small.data(), &length)),
            Hex(KMR_BUFFER_TOO_SMALL));
  EXPECT_EQ(length, 4096u) << "a refused buffer is told the length needed";
  // The wrong size is refused before any key is made.
  length = 4096;
  Bytes out(4096);
  EXPECT_EQ(Hex(provider.GenCertRequest(true, 4096, "Holder", out.data(), &length)),
            Hex(KMR_BAD_ARGUMENT));
  // CryptGetUserKey failing shows that the refused 4096-bit call left no signature key in the
  // container.
  HCRYPTKEY key = 0;
  EXPECT_FALSE(velk_CryptGetUserKey(provider.GetProvHandle(), AT_SIGNATURE, &key));
  // An empty CN is refused with the same code.
  EXPECT_EQ(Hex(provider.GenCertRequest(true, 2048, "", out.data(), &length)), Hex(KMR_BAD_ARGUMENT));

  // This call does generate the 2048-bit key; openssl verifies the request, then the parse checks
  // sha1WithRSA, the key size and a CN encoded as PrintableString.
  const Bytes request = Request(provider, true, 2048, "Request Holder", "req");
  ASSERT_FALSE(request.empty());
  EXPECT_TRUE(Sh(dir_.path(), "openssl req -inform DER -in req.der -verify -noout"));
  const unsigned char* p = request.data();
  // d2i_X509_REQ advances p; the whole buffer must parse as one request.
  X509_REQ* parsed = d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(X509_REQ_get_signature_nid(parsed), NID_sha1WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_REQ_get0_pubkey(parsed)), 2048);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(X509_REQ_get_subject_name(parsed), 0));
  EXPECT_EQ(ASN1_STRING_type(cn), V_ASN1_PRINTABLESTRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)),
            "Request Holder");
  X509_REQ_free(parsed);

  // A CN outside PrintableString is refused by the encoder.
  length = 4096;
  // generate false with bits 0 reuses the key made above, so the argument checks pass and
  // KMR_FAILED comes from encoding the '@'.
  EXPECT_EQ(Hex(provider.GenCertRequest(false, 0, "holder@example", out.data(), &length)), Hex(KMR_FAILED));

  // A certificate for another key writes nothing; the issued one is taken.
  ASSERT_TRUE(Sh(dir_.path(), "openssl req -new -newkey rsa:2048 -nodes -keyout other.key -subj /CN=Other "
                              "-outform DER -out other.der"));
  // other.key is a different 2048-bit key signed by the same CA, so only the key comparison can
  // tell the two certificates apart.
  const Bytes foreign = Issue("other");
  ASSERT_FALSE(foreign.empty());
  // Snapshot of every container file, so the refused import can be shown to leave every byte as it
  // was.
  const auto before = ContainerFiles();
  EXPECT_EQ(Hex(provider.ImportCert(1, foreign.data(), static_cast<uint32_t>(foreign.size()))),
            Hex(KMR_INVALID_DATA));
  EXPECT_EQ(ContainerFiles(), before);
  const Bytes issued = Issue("req");
  ASSERT_FALSE(issued.empty());
  // Usage 1 is the signature key that GenCertRequest used; the exported DER must be byte-identical
  // to the issued certificate.
  EXPECT_EQ(provider.ImportCert(1, issued.data(), static_cast<uint32_t>(issued.size())), 0u);
  std::unique_ptr<CX509Certificate> exported;
  ASSERT_EQ(provider.ExportCertificate(1, exported), 0u);
  uint32_t derLength = 0;
  // ToBuffer follows the two-call rule: a null buffer gets the length first.
  ASSERT_EQ(exported->ToBuffer(nullptr, &derLength), 0u);
  Bytes der(derLength);
  ASSERT_EQ(exported->ToBuffer(der.data(), &derLength), 0u);
  EXPECT_EQ(der, issued);

  // A second provider object finds it in the same container.
  CCryptoProvider reopened;
  // A separate object opened by the saved name reads the certificate back from the container;
  // usage 2 holds none, hence KMR_FAILED.
  ASSERT_EQ(reopened.OpenByName(kSoftProvider, name.c_str()), 0u);
  std::unique_ptr<CX509Certificate> again;
  ASSERT_EQ(reopened.ExportCertificate(1, again), 0u);
  EXPECT_EQ(Hex(reopened.ExportCertificate(2, again)), Hex(KMR_FAILED));
}

TEST_F(CryptoProviderTest, PublicKeyRecordLayouts) {
  CCryptoProvider provider;
  RsaPublicKeyPart record{};
  // Before CreateByName there is no provider, so the call gets KMR_MISSING_STATE; after it, usage
  // 3 and a null record are KMR_BAD_ARGUMENT.
  EXPECT_EQ(Hex(provider.ExportPublicKey(1, &record)), Hex(KMR_MISSING_STATE));
  ASSERT_EQ(provider.CreateByName(kSoftProvider), 0u);
  EXPECT_EQ(Hex(provider.ExportPublicKey(3, &record)), Hex(KMR_BAD_ARGUMENT));
  EXPECT_EQ(Hex(provider.ExportPublicKey(1, nullptr)), Hex(KMR_BAD_ARGUMENT));
  HCRYPTKEY key = 0;
  // Only an exchange key exists; 1024 in the upper 16 bits of the flags is CryptoAPI's key-length
  // field.
  ASSERT_TRUE(velk_CryptGenKey(provider.GetProvHandle(), AT_KEYEXCHANGE, 1024u << 16, &key));
  const Bytes blob = softcsptest::Export(key, 0, PUBLICKEYBLOB);
  velk_CryptDestroyKey(key);
  // A 1024-bit PUBLICKEYBLOB is an 8-byte BLOBHEADER, a 12-byte RSAPUBKEY and a 128-byte
  // little-endian modulus: 8 + 12 + 128 = 148. Skipping 20 bytes leaves the modulus, and its
  // reverse is the big-endian form.
  ASSERT_EQ(blob.size(), 148u);
  const Bytes littleEndian(blob.begin() + 20, blob.end());
  const Bytes bigEndian(littleEndian.rbegin(), littleEndian.rend());
  struct Case {
    uint32_t selector;
    uint32_t layoutAfter;
    size_t at;
    Bytes modulus;
  };
  // The layout field chooses the output: 2 puts the big-endian modulus at offset 0, 3 at offset
  // 128, 1 puts the little-endian one at 0, and an unknown 9 is handled as 1 and rewritten to 1.
  // The other 128 bytes of the 256-byte field keep the fill.
  for (const Case& c : {Case{2, 2, 0, bigEndian}, Case{3, 3, 128, bigEndian}, Case{1, 1, 0, littleEndian},
                        Case{9, 1, 0, littleEndian}}) {
    SCOPED_TRACE(c.selector);
    // The 0xEE fill makes any byte the export did not write visible.
    std::memset(&record, 0xEE, sizeof record);
    record.layout = c.selector;
    // Usage 2 reads the exchange key generated above.
    ASSERT_EQ(provider.ExportPublicKey(2, &record), 0u);
    EXPECT_EQ(record.layout, c.layoutAfter);
    EXPECT_EQ(record.bitLength, 1024u);
    EXPECT_EQ(record.exponent, 65537u);
    EXPECT_EQ(Bytes(record.modulus + c.at, record.modulus + c.at + 128), c.modulus);
    const Bytes untouched = c.at == 0 ? Bytes(record.modulus + 128, record.modulus + 256)
                                      : Bytes(record.modulus, record.modulus + 128);
    EXPECT_EQ(untouched, Bytes(128, 0xEE));
  }
  EXPECT_EQ(Hex(provider.ExportPublicKey(1, &record)), Hex(KMR_FAILED)) << "no signature key";
}

// ---- PFX ---------------------------------------------------------------------------

// A PFX of the openssl tool: key.pem with its certificate (self-signed),
// the CA certificate after it.
bool ExportPfx(const std::string& dir, const std::string& name, unsigned bits, const std::string& passout,
               bool withCertificate) {
  // The key is unencrypted (-nodes) with a self-signed 30-day certificate; without withCertificate
  // the PFX is made with -nocerts and holds only the key, the case that expects
  // KMR_CERTIFICATE_NOT_FOUND.
  const std::string key = name + ".key";
  if (!Sh(dir, "openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " + key +
                   " -subj /CN=" + name + " -days 30 -out " + name + ".pem"))
    return false;
  if (!withCertificate)
    return Sh(dir, "openssl pkcs12 -export -nocerts -inkey " + key + " -passout " + passout + " -out " +
                       name + ".p12");
  return Sh(dir, "openssl pkcs12 -export -in " + name + ".pem -inkey " + key + " -certfile ca.pem -passout " +
                     passout + " -out " + name + ".p12");
}

// The same contents with the CA certificate in the first bag; the openssl
// tool always puts the key's certificate first.
Bytes CaFirstPfx(const std::string& dir, const std::string& name, const char* password) {
  // load returns null when the file is missing or holds no PEM certificate.
  auto load = [&](const std::string& file) {
    FILE* f = std::fopen((dir + "/" + file).c_str(), "r");
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    return cert;
  };
  X509* ca = load("ca.pem");
  X509* leaf = load(name + ".pem");
  FILE* f = std::fopen((dir + "/" + name + ".key").c_str(), "r");
  EVP_PKEY* key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  // The certificate safe holds the CA bag before the leaf bag and is encrypted with the SHA1/3DES
  // PBE under password.
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  PKCS12_add_cert(&bags, ca);
  PKCS12_add_cert(&bags, leaf);
  STACK_OF(PKCS7)* safes = nullptr;
  PKCS12_add_safe(&safes, bags, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 0, password);
  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  // The key goes into a shrouded bag; its safe is added with NID -1, so that safe gets no
  // encryption beyond the bag's own.
  PKCS12_add_key(&keyBags, key, 0, PKCS12_DEFAULT_ITER, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, password);
  PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  // The MAC over the whole PFX uses the same password; a null digest takes OpenSSL's default.
  PKCS12_set_mac(p12, password, -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr);
  // i2d with a null output only returns the size; the second call writes and advances p.
  Bytes der(static_cast<size_t>(i2d_PKCS12(p12, nullptr)));
  unsigned char* p = der.data();
  i2d_PKCS12(p12, &p);
  // Frees the PKCS12, both bag stacks, the safes, the key and both certificates built here.
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  EVP_PKEY_free(key);
  X509_free(leaf);
  X509_free(ca);
  return der;
}

TEST_F(CryptoProviderTest, PfxKeysImportNotExportable) {
  struct Case {
    const char* what;
    unsigned bits;
    std::string passout;      // for the openssl tool
    const char* password;     // given to ImportPfx12
    bool withCertificate;
    bool caFirst;
    uint32_t result;
  };
  // emptypass passes "" and missingpass nullptr for a PFX exported with an empty password, and
  // both must import; longpass has nullptr in the table because its 80-character password is
  // supplied in the loop.
  const Case cases[] = {
      {"rsa1024", 1024, "pass:secret", "secret", true, false, 0},
      {"rsa2048", 2048, "pass:secret", "secret", true, false, 0},
      {"cafirst", 1024, "pass:secret", "secret", true, true, 0},
      {"emptypass", 1024, "pass:", "", true, false, 0},
      {"missingpass", 1024, "pass:", nullptr, true, false, 0},
      {"longpass", 1024, "pass:" + std::string(80, 'p'), nullptr, true, false, 0},
      {"wrongpass", 1024, "pass:secret", "guess", true, false, KMR_SKF_PIN_INVALID},
      {"nocert", 1024, "pass:secret", "secret", false, false, KMR_CERTIFICATE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ExportPfx(dir_.path(), c.what, c.bits, c.passout, c.withCertificate));
    const std::string longPassword(80, 'p');
    // Substitutes the long password from a string that lives for the whole iteration.
    const char* password = std::string(c.what) == "longpass" ? longPassword.c_str() : c.password;
    // cafirst builds its own PFX with the CA bag first, to show ImportPfx12 takes the key's
    // certificate and not the first one.
    const Bytes pfx = c.caFirst ? CaFirstPfx(dir_.path(), c.what, password) : ReadFile(dir_ / (std::string(c.what) + ".p12"));
    ASSERT_FALSE(pfx.empty());
    CCryptoProvider provider;
    // A new provider and container per case, so no key from an earlier case is found.
    ASSERT_EQ(provider.CreateByName(kSoftProvider), 0u);
    const auto before = ContainerFiles();
    EXPECT_EQ(Hex(provider.ImportPfx12(0, pfx.data(), static_cast<uint32_t>(pfx.size()), password)),
              Hex(c.result));
    // A refused import (wrong password, no certificate) must leave every container file unchanged.
    if (c.result != 0) {
      EXPECT_EQ(ContainerFiles(), before) << "nothing written";
      continue;
    }
    // The exchange key is there, not exportable, with the key's certificate.
    HCRYPTKEY key = 0;
    // The PFX key lands as the exchange key, and private export of it is refused with
    // NTE_BAD_KEY_STATE.
    ASSERT_TRUE(velk_CryptGetUserKey(provider.GetProvHandle(), AT_KEYEXCHANGE, &key));
    DWORD length = 0;
    EXPECT_FALSE(velk_CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &length));
    EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY_STATE);
    velk_CryptDestroyKey(key);
    std::unique_ptr<CX509Certificate> cert;
    // Usage 2's certificate must be the leaf from name.pem in DER, the CA-first case included.
    ASSERT_EQ(provider.ExportCertificate(2, cert), 0u);
    // The tool's result is not checked; a missing .cer makes the comparison below fail instead.
    Sh(dir_.path(), std::string("openssl x509 -in ") + c.what + ".pem -outform DER -out " + c.what + ".cer");
    uint32_t derLength = 0;
    cert->ToBuffer(nullptr, &derLength);
    Bytes der(derLength);
    cert->ToBuffer(der.data(), &derLength);
    EXPECT_EQ(der, ReadFile(dir_ / (std::string(c.what) + ".cer")));
    // Only the target container's file changed: no other key was stored.
    auto after = ContainerFiles();
    EXPECT_EQ(after.size(), before.size());
  }
  CCryptoProvider unopened;
  const Bytes any(10, 1);
  // Without CreateByName the result is KMR_MISSING_STATE, whatever the ten bytes hold.
  EXPECT_EQ(Hex(unopened.ImportPfx12(0, any.data(), 10, "x")), Hex(KMR_MISSING_STATE));
}

// ---- the provider's containers ---------------------------------------------------------

TEST_F(CryptoProviderTest, EnumerationFindsTheMatchingContainer) {
  // count starts at 7, so the check shows EnumProvider overwrites it with 0.
  uint32_t count = 7;
  ASSERT_EQ(CCryptoProviderEnum::EnumProvider(kSoftProvider, &count), 0u);
  EXPECT_EQ(count, 0u) << "no default container: nothing listed";
  // 30 00 is an empty DER SEQUENCE; with no container listed, ImportCert reports
  // KMR_CONTAINER_NOT_FOUND.
  const Bytes der = {0x30, 0x00};
  char16_t name[64];
  uint32_t nameLength = 64;
  EXPECT_EQ(Hex(CCryptoProviderEnum::ImportCert(kSoftProvider, 1, der.data(), 2, name, &nameLength)),
            Hex(KMR_CONTAINER_NOT_FOUND));

  HCRYPTPROV prov = 0;
  // CRYPT_NEWKEYSET with a null container name creates the default container, which holds no key;
  // it becomes the 19th entry.
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, nullptr, kSoftProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  velk_CryptReleaseContext(prov, 0);
  // More containers than a table of 16 holds; the last one gets the key.
  std::vector<std::string> names;
  for (int i = 0; i < 18; ++i) {
    CCryptoProvider provider;
    ASSERT_EQ(provider.CreateByName(kSoftProvider), 0u);
    uint32_t length = 64;
    char text[64];
    ASSERT_EQ(provider.GetContainerName(text, &length), 0u);
    names.emplace_back(text);
    HCRYPTKEY key = 0;
    // Flags 0 leaves the key length to the provider; the key stays in the container after the
    // handle is destroyed.
    ASSERT_TRUE(velk_CryptGenKey(provider.GetProvHandle(), AT_SIGNATURE, 0, &key));
    velk_CryptDestroyKey(key);
  }
  ASSERT_EQ(CCryptoProviderEnum::EnumProvider(kSoftProvider, &count), 0u);
  // The 18 containers of the loop plus the default one.
  ASSERT_EQ(count, 19u);
  uint32_t length = 0;
  // Index count is one past the end; a null length pointer is refused as well.
  EXPECT_EQ(Hex(CCryptoProviderEnum::GetProvider(count, nullptr, &length)), Hex(KMR_BAD_ARGUMENT));
  EXPECT_EQ(Hex(CCryptoProviderEnum::GetProvider(0, nullptr, nullptr)), Hex(KMR_BAD_ARGUMENT));
  std::vector<std::string> listed;
  for (uint32_t i = 0; i < count; ++i) {
    // Two calls per entry: the length includes the terminator, a buffer one short is refused, then
    // the full name is read and its terminator popped.
    ASSERT_EQ(CCryptoProviderEnum::GetProvider(i, nullptr, &length), 0u);
    std::string text(length, '\0');
    if (length > 1) {
      uint32_t shortLength = length - 1;
      EXPECT_EQ(Hex(CCryptoProviderEnum::GetProvider(i, text.data(), &shortLength)), Hex(KMR_BUFFER_TOO_SMALL));
    }
    ASSERT_EQ(CCryptoProviderEnum::GetProvider(i, text.data(), &length), 0u);
    text.pop_back();
    listed.push_back(text);
  }
  // Every created name must be listed; the order is not checked.
  for (const std::string& n : names)
    EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end()) << n;

  // A certificate for the last container's signature key.
  CCryptoProvider last;
  ASSERT_EQ(last.OpenByName(kSoftProvider, names.back().c_str()), 0u);
  // generate false reuses the signature key made in the loop, so the issued certificate matches
  // only this container's key.
  Request(last, false, 0, "Last", "last");
  const Bytes issued = Issue("last");
  ASSERT_FALSE(issued.empty());
  nameLength = 0;
  // With a null name buffer the length reported is 64 characters, not the name's length; 63 is
  // then refused.
  EXPECT_EQ(CCryptoProviderEnum::ImportCert(kSoftProvider, 1, issued.data(),
                                            static_cast<uint32_t>(issued.size()), nullptr, &nameLength), 0u);
  EXPECT_EQ(nameLength, 64u);
  nameLength = 63;
  EXPECT_EQ(Hex(CCryptoProviderEnum::ImportCert(kSoftProvider, 1, issued.data(),
                                                static_cast<uint32_t>(issued.size()), name, &nameLength)),
            Hex(KMR_BUFFER_TOO_SMALL));
  nameLength = 64;
  ASSERT_EQ(CCryptoProviderEnum::ImportCert(kSoftProvider, 1, issued.data(),
                                            static_cast<uint32_t>(issued.size()), name, &nameLength), 0u);
  // On success nameLength is the name's characters without terminator; each char16_t is compared
  // with the narrow name.
  EXPECT_EQ(std::string(name, name + nameLength), names.back());
  std::unique_ptr<CX509Certificate> cert;
  // The certificate went into the last container, as the object opened on it reads it back.
  EXPECT_EQ(last.ExportCertificate(1, cert), 0u);

  // An empty container or provider name is refused.
  EXPECT_EQ(Hex(CCryptoProviderEnum::DestoryProvider(kSoftProvider, "")), Hex(KMR_BAD_ARGUMENT));
  EXPECT_EQ(Hex(CCryptoProviderEnum::DestoryProvider("", names[0].c_str())), Hex(KMR_BAD_ARGUMENT));
  ASSERT_EQ(CCryptoProviderEnum::DestoryProvider(kSoftProvider, names[0].c_str()), 0u);
  // After deleting names[0] the listing is one shorter, 18, and deleting the same name again
  // fails.
  ASSERT_EQ(CCryptoProviderEnum::EnumProvider(kSoftProvider, &count), 0u);
  EXPECT_EQ(count, 18u);
  EXPECT_NE(CCryptoProviderEnum::DestoryProvider(kSoftProvider, names[0].c_str()), 0u);
}

}  // namespace
