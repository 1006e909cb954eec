// The personal store: filters of the certificate list, serial-number search,
// registration with the key-provider property, removal by key, and the
// read-only kind.
#include "x509_fixture.h"

#include "foundation/certificate/certificate_store.h"

#include <openssl/sha.h>

#include <algorithm>
#include <set>

namespace tessmoor::x509test {
namespace {

using CertList = std::vector<std::unique_ptr<CX509Certificate>>;
using Names = std::multiset<std::u16string>;

// A leaf of the RSA root made with "openssl x509 -req": the serial chosen,
// the key new (EC) or taken from another leaf.
Bytes Leaf(const std::string& name, const std::string& subject, const std::string& extensions,
           const std::string& serial, const std::string& keyOf = "") {
  const std::string dir = Fixtures().root.dir();
  // A leaf whose DER already exists in the fixture directory is reused as is. Each name must
  // therefore always be asked for with the same subject, extensions and serial.
  if (!std::filesystem::exists(dir + "/" + name + ".der")) {
    // With keyOf, that leaf's key file must already exist in the directory; no key is generated
    // for it.
    const std::string key = keyOf.empty() ? name + ".key.pem" : keyOf + ".key.pem";
    const std::string keygen =
        keyOf.empty() ? "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key + " && " : "";
    // One shell for the whole leaf: each start of one costs.
    const bool ok = WriteText(dir + "/" + name + ".ext", extensions) &&
                    Sh(dir, keygen + "openssl req -new -key " + key + " -subj '" + subject + "' -out " + name +
                                ".csr && openssl x509 -req -CA ca.pem -CAkey ca.key.pem -set_serial " + serial +
                                " -days 30 -in " + name + ".csr -extfile " + name + ".ext -outform DER -out " + name +
                                ".der");
    // A failed command is only reported, and the function still returns whatever File reads for
    // the name.
    EXPECT_TRUE(ok) << name << ": see cli.log in " << dir;
  }
  return Fixtures().root.File(name + ".der");
}

// The SHA-1 of the DER as hex text; callers order certificates by comparing these strings.
std::string Thumbprint(const Bytes& der) {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(der.data(), der.size(), digest);
  return HexOf(Bytes(digest, digest + sizeof digest));
}

// Two calls are made: the first, with a null buffer, learns the length, and the second fills the
// text. The resize keeps only the length the second call reports. Errors come back as "<error>",
// so a failure shows up in an EXPECT message rather than as a crash.
std::u16string Cn(CX509Certificate& cert) {
  uint32_t length = 0;
  if (cert.get_SubjectName("CN", nullptr, &length) != KMR_SUCCESS) return u"<error>";
  std::u16string text(length, u'\0');
  if (cert.get_SubjectName("CN", text.data(), &length) != KMR_SUCCESS) return u"<error>";
  text.resize(length);
  return text;
}

// The text is taken up to its first NUL inside the fixed 256-unit buffer.
std::u16string ProviderOf(CX509Certificate& cert, bool provider) {
  char16_t text[256] = {};
  uint32_t length = 256;
  const KeyManagerResult res =
      provider ? cert.get_ProviderName(text, &length) : cert.get_Container(text, &length);
  return res == KMR_SUCCESS ? std::u16string(text) : u"<error>";
}

// A multiset, so a certificate listed twice shows up as a duplicate CN and fails the comparison.
Names CnsOf(const CertList& list) {
  Names out;
  for (const auto& cert : list) out.insert(Cn(*cert));
  return out;
}

// Adds a certificate to the personal store, with a key-provider property
// when a provider is given.
void Add(const Bytes& der, const char* provider = nullptr, const char* container = nullptr) {
  // Each call opens its own store, so nothing stays open between additions.
  auto cert = Certificate(der);
  ASSERT_NE(cert, nullptr);
  if (provider != nullptr) {
    ASSERT_EQ(cert->set_ProviderInfo(provider, container), KMR_SUCCESS);
  }
  CCertificateStore store;
  ASSERT_EQ(store.AddCertificate(cert.get()), KMR_SUCCESS);
}

class CertificateStoreTest : public X509Test {};

TEST_F(CertificateStoreTest, ListFilters) {
  Add(Root("names.der"), "VELK CSP A", "cont-a");  // RSA, usage 1
  Add(Root("multi.der"));                          // EC, usage 2, no property
  Add(Sm2("leaf.der"), "Other Provider", "cont-b");  // SM2 root, usage 1
  Add(Root("nokeyusage.der"));                     // EC, no key usage

  struct Row {
    const char* name;
    uint32_t type, usage;
    const char16_t* issuer;
    const char16_t* provider;
    Names expected;
  };
  // Type 1 selects RSA and type 2 EC, which includes SM2; type 3 matches nothing. Usage 0 and
  // empty texts filter nothing. Issuer and provider are case-sensitive substrings. "r" finds only
  // "Other Provider", because "VELK CSP A" has no lowercase r and certificates without the
  // property never match. Filters combine with AND: "Test Root" selects Leaf One, whose provider
  // lacks "Provider", so the last row is empty.
  const Row rows[] = {
      {"no filter", 0, 0, nullptr, nullptr, {u"Leaf One", u"a", u"sm2 leaf", u"nokeyusage"}},
      {"empty texts", 0, 0, u"", u"", {u"Leaf One", u"a", u"sm2 leaf", u"nokeyusage"}},
      {"RSA", 1, 0, nullptr, nullptr, {u"Leaf One"}},
      {"EC", 2, 0, nullptr, nullptr, {u"a", u"sm2 leaf", u"nokeyusage"}},
      {"unknown type", 3, 0, nullptr, nullptr, {}},
      {"usage 1", 0, 1, nullptr, nullptr, {u"Leaf One", u"sm2 leaf"}},
      {"usage 2", 0, 2, nullptr, nullptr, {u"a"}},
      {"EC and usage 1", 2, 1, nullptr, nullptr, {u"sm2 leaf"}},
      {"issuer part", 0, 0, u"Test SM2", nullptr, {u"sm2 leaf"}},
      {"whole issuer", 0, 0, u"CN=Test Root, O=Test", nullptr, {u"Leaf One", u"a", u"nokeyusage"}},
      {"issuer case counts", 0, 0, u"test root", nullptr, {}},
      {"provider part", 0, 0, nullptr, u"CSP", {u"Leaf One"}},
      {"provider case counts", 0, 0, nullptr, u"velk", {}},
      {"provider needs the property", 0, 0, nullptr, u"r", {u"sm2 leaf"}},
      {"provider and issuer", 0, 0, u"Test Root", u"Provider", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row uses a fresh store object, so no filter state can leak between rows.
    CCertificateStore store;
    CertList list;
    ASSERT_EQ(store.GetCertificateList(r.type, r.usage, r.issuer, r.provider, list), KMR_SUCCESS);
    EXPECT_EQ(CnsOf(list), r.expected);
  }

  // The list is appended to; each certificate carries its provider and
  // container.
  CCertificateStore store;
  CertList list;
  // The second call appends rather than clears. Type 1 adds Leaf One, then type 2 with usage 1
  // adds sm2 leaf, so list[0] and list[1] follow the call order.
  ASSERT_EQ(store.GetCertificateList(1, 0, nullptr, nullptr, list), KMR_SUCCESS);
  ASSERT_EQ(store.GetCertificateList(2, 1, nullptr, nullptr, list), KMR_SUCCESS);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(ProviderOf(*list[0], true), u"VELK CSP A");
  EXPECT_EQ(ProviderOf(*list[0], false), u"cont-a");
  EXPECT_EQ(ProviderOf(*list[1], true), u"Other Provider");
  EXPECT_EQ(ProviderOf(*list[1], false), u"cont-b");
}

// Certificates are listed in thumbprint order: a certificate without key
// usage that follows one of usage 2 must not inherit its usage.
TEST_F(CertificateStoreTest, UsageIsNotCarriedToTheNextCertificate) {
  Bytes withUsage, without;
  // Each try makes a new pair, with new EC keys and serials 3000+i and 4000+i. It stops once the
  // usage-2 leaf's thumbprint sorts first, or after 40 tries.
  for (int i = 0; i < 40 && (withUsage.empty() || Thumbprint(withUsage) > Thumbprint(without)); ++i) {
    const std::string n = std::to_string(i);
    withUsage = Leaf("usage2-" + n, "/CN=usage2", "keyUsage=dataEncipherment\n", "0x" + std::to_string(3000 + i));
    without = Leaf("nousage-" + n, "/CN=nousage", "basicConstraints=CA:FALSE\n", "0x" + std::to_string(4000 + i));
  }
  ASSERT_LT(Thumbprint(withUsage), Thumbprint(without));
  // They are added in the opposite order, so the listing order must come from the thumbprints, not
  // from insertion.
  Add(without);
  Add(withUsage);

  CCertificateStore store;
  CertList all, usage2;
  ASSERT_EQ(store.GetCertificateList(0, 0, nullptr, nullptr, all), KMR_SUCCESS);
  ASSERT_EQ(all.size(), 2u);
  // Checks the premise: if usage2 were not listed first, the next check would prove nothing about
  // carried-over usage.
  EXPECT_EQ(Cn(*all[0]), u"usage2");  // enumeration order as assumed
  ASSERT_EQ(store.GetCertificateList(0, 2, nullptr, nullptr, usage2), KMR_SUCCESS);
  EXPECT_EQ(CnsOf(usage2), Names{u"usage2"});
}

TEST_F(CertificateStoreTest, FindBySerialNumber) {
  Add(Root("names.der"), "VELK CSP A", "cont-a");
  Add(Leaf("lettered", "/CN=lettered", "keyUsage=digitalSignature\n", "0x5ABCDEF1"));

  struct Row {
    const char16_t* serial;
    const char16_t* found;  // CN, or null
  };
  // Serial text matches case-insensitively but only at full length: one digit fewer or more finds
  // nothing, and so do empty and null.
  const Row rows[] = {
      {u"5abcdef1", u"lettered"}, {u"5ABCDEF1", u"lettered"}, {u"5aBcDeF1", u"lettered"},
      {u"5ABCDEF", nullptr},      {u"5ABCDEF10", nullptr},    {u"", nullptr},
      {nullptr, nullptr},
  };
  for (const Row& r : rows) {
    // Each char16_t unit is narrowed to char, which is enough for these ASCII serials.
    SCOPED_TRACE(r.serial != nullptr ? std::string(r.serial, r.serial + std::char_traits<char16_t>::length(r.serial))
                                     : "null");
    CCertificateStore store;
    std::unique_ptr<CX509Certificate> cert = store.FindCertificateBySN(r.serial);
    if (r.found == nullptr) {
      EXPECT_EQ(cert, nullptr);
    } else {
      ASSERT_NE(cert, nullptr);
      EXPECT_EQ(Cn(*cert), r.found);
    }
  }

  // The found certificate keeps its stored key-provider property and
  // outlives the store.
  std::unique_ptr<CX509Certificate> names;
  {
    // The store lives only inside this block; the certificate found is used after the store is
    // destroyed.
    CCertificateStore store;
    uint32_t length = 0;
    auto loaded = Certificate(Root("names.der"));
    // The same two-call pattern as Cn: first the length, then the text.
    ASSERT_EQ(loaded->get_SN(nullptr, &length), KMR_SUCCESS);
    std::u16string sn(length, u'\0');
    ASSERT_EQ(loaded->get_SN(sn.data(), &length), KMR_SUCCESS);
    names = store.FindCertificateBySN(sn.c_str());
  }
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(ProviderOf(*names, true), u"VELK CSP A");
  EXPECT_EQ(ProviderOf(*names, false), u"cont-a");
}

TEST_F(CertificateStoreTest, RegisterAndUnregister) {
  auto cert = Certificate(Root("names.der"));
  ASSERT_NE(cert, nullptr);
  ASSERT_EQ(cert->set_ProviderInfo("VELK CSP A", "cont-a"), KMR_SUCCESS);
  // A second registration still succeeds, and the type-1 listing below shows only one RSA
  // certificate.
  ASSERT_EQ(cert->RegistToIE(), KMR_SUCCESS);
  ASSERT_EQ(cert->RegistToIE(), KMR_SUCCESS);  // replaces its copy
  Add(Root("multi.der"));

  CCertificateStore store;
  CertList list;
  ASSERT_EQ(store.GetCertificateList(1, 0, nullptr, nullptr, list), KMR_SUCCESS);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(ProviderOf(*list[0], true), u"VELK CSP A");
  EXPECT_EQ(ProviderOf(*list[0], false), u"cont-a");

  // A renewed certificate for the same key, other name and serial number,
  // removes the registered one and nothing else.
  const Bytes renewedDer = Leaf("renewed", "/CN=Leaf One renewed", "keyUsage=keyAgreement\n", "0x7001", "names");
  // Made with the key of "names" (keyOf), so it differs from Leaf One in CN, serial, key usage and
  // DER, but not in key.
  auto renewed = Certificate(renewedDer);
  ASSERT_NE(renewed, nullptr);
  ASSERT_NE(renewedDer, Root("names.der"));
  // Removal goes by key: Leaf One goes and "a", with another key, stays.
  EXPECT_EQ(renewed->UnregistrFromIE(), KMR_SUCCESS);
  CertList after;
  ASSERT_EQ(store.GetCertificateList(0, 0, nullptr, nullptr, after), KMR_SUCCESS);
  EXPECT_EQ(CnsOf(after), Names{u"a"});
  // Once the key's certificate is gone, the original no longer finds anything to remove.
  EXPECT_EQ(cert->UnregistrFromIE(), KMR_CERTIFICATE_NOT_FOUND);
}

TEST_F(CertificateStoreTest, KindsAndArguments) {
  auto cert = Certificate(Root("names.der"));
  ASSERT_NE(cert, nullptr);
  CCertificateStore store;
  // Only kinds 1 and 2 and a non-empty name pass this layer. An unknown name such as "Nope"
  // reaches the system store, which returns its own VELK_E_INVALIDARG.
  EXPECT_EQ(store.Open(0, "My"), KMR_BAD_ARGUMENT);
  EXPECT_EQ(store.Open(3, "My"), KMR_BAD_ARGUMENT);
  EXPECT_EQ(store.Open(2, ""), KMR_BAD_ARGUMENT);
  EXPECT_EQ(store.Open(2, nullptr), KMR_BAD_ARGUMENT);
  EXPECT_EQ(store.Open(2, "Nope"), VELK_E_INVALIDARG);
  EXPECT_EQ(store.AddCertificate(nullptr), KMR_BAD_ARGUMENT);
  EXPECT_EQ(store.RemoveCeriticate(nullptr), KMR_BAD_ARGUMENT);
  // Nothing has been added in this test, so there is nothing to remove.
  EXPECT_EQ(store.RemoveCeriticate(cert.get()), KMR_CERTIFICATE_NOT_FOUND);  // empty store

  // Kind 1 reads but refuses to write.
  ASSERT_EQ(store.Open(1, "My"), KMR_SUCCESS);
  EXPECT_EQ(store.AddCertificate(cert.get()), VELK_E_ACCESSDENIED);
  EXPECT_EQ(store.Close(), KMR_SUCCESS);
  // Without protected mode Open() takes the writable kind.
  ASSERT_EQ(store.Open(), KMR_SUCCESS);
  EXPECT_EQ(store.AddCertificate(cert.get()), KMR_SUCCESS);
  // Reopening works without a Close, and "MY" finds what was added under the default, so store
  // names are matched regardless of case.
  ASSERT_EQ(store.Open(1, "MY"), KMR_SUCCESS);
  CertList list;
  ASSERT_EQ(store.GetCertificateList(0, 0, nullptr, nullptr, list), KMR_SUCCESS);
  EXPECT_EQ(CnsOf(list), Names{u"Leaf One"});
  EXPECT_EQ(store.RemoveCeriticate(cert.get()), VELK_E_ACCESSDENIED);
  // Another user store by name.
  ASSERT_EQ(store.Open(2, "CA"), KMR_SUCCESS);
  CertList ca;
  ASSERT_EQ(store.GetCertificateList(0, 0, nullptr, nullptr, ca), KMR_SUCCESS);
  EXPECT_TRUE(ca.empty());
}

}  // namespace
}  // namespace tessmoor::x509test
