// Certificate getters, names, extensions and keys against what the openssl
// tool says of the same certificates.
#include "x509_fixture.h"

#include "foundation/crypto/algorithm_ids.h"

#include <openssl/bn.h>

#include <algorithm>
#include <cctype>

namespace tessmoor::x509test {
namespace {

// Runs an openssl command in the root authority's directory, where names.pem and the other fixture
// files are found, and returns its output for comparison.
std::string Cli(const std::string& command) { return ShOut(Fixtures().root.dir(), command); }

// Two-call pattern: a null buffer asks for the length, then a string of that size is filled. The
// resize keeps the length the copying call wrote back, so a counted terminator is dropped. Any
// failing call yields "<error>", which then fails the comparison readably.
std::u16string SubjectOf(CX509Certificate& cert, const char* attribute) {
  uint32_t length = 0;
  if (cert.get_SubjectName(attribute, nullptr, &length) != KMR_SUCCESS) return u"<error>";
  std::u16string text(length, u'\0');
  if (cert.get_SubjectName(attribute, text.data(), &length) != KMR_SUCCESS) return u"<error>";
  text.resize(length);
  return text;
}

// The issuer's length query ignores the attribute. For "O" it reports 21 units, the whole "CN=Test
// Root, O=Test" plus terminator. The copy then writes "Test" and reports 4, and the resize trims
// the string to those 4 units.
std::u16string IssuerOf(CX509Certificate& cert, const char* attribute) {
  uint32_t length = 0;
  if (cert.get_IssuerName(attribute, nullptr, &length) != KMR_SUCCESS) return u"<error>";
  std::u16string text(length, u'\0');
  if (cert.get_IssuerName(attribute, text.data(), &length) != KMR_SUCCESS) return u"<error>";
  text.resize(length);
  return text;
}

// "AB:CD:0E" (openssl) as the key manager writes key identifiers: "ab cd e ".
std::u16string IdText(std::string colonHex) {
  std::u16string out;
  size_t pos = 0;
  // find gives npos for the last pair, and substr(pos, npos - pos) then takes the rest of the
  // string. The break after appending ends the loop.
  while (pos < colonHex.size()) {
    const size_t end = colonHex.find(':', pos);
    const unsigned value = std::stoul(colonHex.substr(pos, end - pos), nullptr, 16);
    char buffer[8];
    // %x prints lowercase without zero padding, so 0x0E becomes "e ". Two digits, a space and the
    // terminator fit the 8-byte buffer.
    std::snprintf(buffer, sizeof buffer, "%x ", value);
    out += Text(buffer);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

// The last line of an "openssl x509 -ext" answer, trimmed.
std::string ExtLine(const std::string& cert, const std::string& ext) {
  // openssl prints the extension's heading first and its indented value on the last line. tail
  // keeps that value, and the erase strips the indentation.
  std::string out = Cli("openssl x509 -in " + cert + ".pem -noout -ext " + ext + " | tail -1");
  out.erase(0, out.find_first_not_of(' '));
  return out;
}

TEST_F(X509Test, LoadingAndEncoding) {
  CX509Certificate cert;
  const uint8_t junk[] = {1, 2, 3};
  // Three junk bytes fail to parse with a specific error code, distinct from the bad-argument code
  // for a null buffer. Before any load, ToBuffer reports missing state.
  EXPECT_EQ(cert.FromBuffer(junk, sizeof junk), 0x8009310Bu);
  EXPECT_EQ(cert.FromBuffer(nullptr, 10), KMR_BAD_ARGUMENT);
  uint32_t length = 0;
  EXPECT_EQ(cert.ToBuffer(nullptr, &length), KMR_MISSING_STATE);
  const Bytes der = Root("names.der");
  ASSERT_EQ(cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())), KMR_SUCCESS);
  ASSERT_EQ(cert.ToBuffer(nullptr, &length), KMR_SUCCESS);
  EXPECT_EQ(length, der.size());
  // The buffer is four bytes larger than the DER and prefilled with 0xEE. A call offering one byte
  // too few must leave out[0] untouched.
  Bytes out(der.size() + 4, 0xEE);
  length = static_cast<uint32_t>(der.size() - 1);
  EXPECT_EQ(cert.ToBuffer(out.data(), &length), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out[0], 0xEE);
  length = static_cast<uint32_t>(out.size());
  ASSERT_EQ(cert.ToBuffer(out.data(), &length), KMR_SUCCESS);
  EXPECT_TRUE(std::equal(der.begin(), der.end(), out.begin()));
}

TEST_F(X509Test, SerialKeyTypeDigestAndDates) {
  auto names = Certificate(Root("names.der"));
  ASSERT_NE(names, nullptr);
  uint32_t length = 0;
  ASSERT_EQ(names->get_SN(nullptr, &length), KMR_SUCCESS);
  std::u16string sn(length, u'\0');
  ASSERT_EQ(names->get_SN(sn.data(), &length), KMR_SUCCESS);
  // The reported length counts a terminator, so the last unit is cut before matching openssl's
  // "serial=" line character for character.
  sn.resize(sn.size() - 1);
  EXPECT_EQ(u"serial=" + sn, Text(Cli("openssl x509 -in names.pem -noout -serial")));

  // type starts at 9 so that a call leaving it unset fails. RSA gives 1 with SHA-256; the SM2 leaf
  // gives 2 with SM3.
  uint32_t type = 9, digest = 0;
  ASSERT_EQ(names->get_KeyType(&type), KMR_SUCCESS);
  EXPECT_EQ(type, 1u);
  ASSERT_EQ(names->get_DigestAlg(&digest), KMR_SUCCESS);
  EXPECT_EQ(digest, static_cast<uint32_t>(ALG_DIGEST_SHA256));
  auto sm2 = Certificate(Sm2("leaf.der"));
  ASSERT_EQ(sm2->get_KeyType(&type), KMR_SUCCESS);
  EXPECT_EQ(type, 2u);
  ASSERT_EQ(sm2->get_DigestAlg(&digest), KMR_SUCCESS);
  EXPECT_EQ(digest, static_cast<uint32_t>(ALG_DIGEST_SM3));

  auto expired = Certificate(Root("expired.der"));
  FILETIME before{}, after{};
  ASSERT_EQ(expired->get_ValidDate(&before, &after), KMR_SUCCESS);
  // FILETIME counts 100 ns ticks from 1601. 11644473600 seconds separate that origin from the Unix
  // epoch. So the Unix time of the fixture's "200101000000Z" notBefore becomes (1577836800 +
  // 11644473600) × 10^7 ticks.
  const auto ticks = [](const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
  EXPECT_EQ(ticks(before), (1577836800ull + 11644473600ull) * 10000000ull);  // 2020-01-01 00:00:00 UTC
  EXPECT_EQ(ticks(after), (1609459200ull + 11644473600ull) * 10000000ull);   // 2021-01-01
  // A null notBefore pointer is accepted when notAfter is given.
  EXPECT_EQ(expired->get_ValidDate(nullptr, &after), KMR_SUCCESS);
}

TEST_F(X509Test, NameTextsAndAttributes) {
  auto names = Certificate(Root("names.der"));
  // Short names are used: S for ST, E for emailAddress. The OU value "x, CN=evil" is printed as it
  // stands, so the text seems to hold three CNs.
  EXPECT_EQ(SubjectOf(*names, nullptr),
            u"C=CN, S=Beijing, L=Haidian, O=Test Org, OU=x, CN=evil, CN=Leaf One, E=a@b.cn");
  // The attribute comes from the parsed name: the OU's text cannot pose as the CN.
  EXPECT_EQ(SubjectOf(*names, "CN"), u"Leaf One");
  // The attribute may carry a trailing '='.
  EXPECT_EQ(SubjectOf(*names, "E="), u"a@b.cn");
  EXPECT_EQ(IssuerOf(*names, nullptr), u"CN=Test Root, O=Test");
  EXPECT_EQ(IssuerOf(*names, "O"), u"Test");

  auto dc = Certificate(Root("dc.der"));
  EXPECT_EQ(SubjectOf(*dc, nullptr), u"DC=com, DC=example, C=CN, CN=dc");
  EXPECT_EQ(SubjectOf(*dc, "C"), u"CN");  // the country, not a DC value
  // DC occurs twice; the lookup returns the first, "com", in encoding order.
  EXPECT_EQ(SubjectOf(*dc, "DC"), u"com");
  auto multi = Certificate(Root("multi.der"));
  // The two values of one multi-valued RDN are joined by " + " inside a single comma-separated
  // part.
  EXPECT_EQ(SubjectOf(*multi, nullptr), u"CN=a + OU=b, O=Org");

  // A missing attribute: the subject refuses, the issuer answers nothing.
  uint32_t length = 0;
  EXPECT_EQ(names->get_SubjectName("T", nullptr, &length), KMR_BAD_ARGUMENT);
  // For an attribute that is absent, the issuer call succeeds. The copy then writes nothing and
  // reports length 0, while the subject call refuses outright.
  ASSERT_EQ(names->get_IssuerName("T", nullptr, &length), KMR_SUCCESS);
  std::u16string buffer(length, u'?');
  ASSERT_EQ(names->get_IssuerName("T", buffer.data(), &length), KMR_SUCCESS);
  EXPECT_EQ(length, 0u);
  // A 31-character attribute name is refused before any lookup.
  EXPECT_EQ(names->get_SubjectName(std::string(31, 'C').c_str(), nullptr, &length), KMR_BAD_ARGUMENT);
  // The issuer's query asks for the whole name whatever the attribute.
  ASSERT_EQ(names->get_IssuerName("O", nullptr, &length), KMR_SUCCESS);
  // sizeof on the literal counts its terminator: 20 characters plus 1 gives 21.
  EXPECT_EQ(length, sizeof("CN=Test Root, O=Test"));
  std::u16string shortIssuer(4, u'?');
  length = 4;
  // With only 4 units offered, the call returns the needed 21 and the buffer keeps its '?' units.
  EXPECT_EQ(names->get_IssuerName(nullptr, shortIssuer.data(), &length), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, sizeof("CN=Test Root, O=Test"));
  EXPECT_EQ(shortIssuer, u"????");

  // Lengths: the subject's query counts the terminator, the copy does not.
  ASSERT_EQ(names->get_SubjectName("CN", nullptr, &length), KMR_SUCCESS);
  // "Leaf One" has 8 characters and the query reports 9. An 8-unit buffer is therefore refused
  // even though the text alone would fit, and nothing is written.
  EXPECT_EQ(length, 9u);
  std::u16string small(8, u'?');
  length = 8;
  EXPECT_EQ(names->get_SubjectName("CN", small.data(), &length), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, std::u16string(8, u'?'));
}

TEST_F(X509Test, ExtensionsAsNumbersAndTexts) {
  auto names = Certificate(Root("names.der"));
  // number holds bit flags and text holds the rendered value. Key usage digitalSignature and
  // nonRepudiation are the top two bits of the bit string's first byte, giving 0xC0. Netscape
  // client and email are bits 0x80 and 0x20, giving 0xA0. The three extended purposes combine into
  // 0x1|0x2|0x8.
  struct Case {
    const char* oid;
    ExtensionValue::Kind kind;
    uint32_t number;
    std::u16string text;
  } cases[] = {
      {"2.5.29.15", ExtensionValue::Kind::Number, 0xC0, u""},
      {"2.5.29.37", ExtensionValue::Kind::Number, 0x1 | 0x2 | 0x8, u""},
      {"2.5.29.19", ExtensionValue::Kind::Text, 0, u"Subject Type=End Entity; Path Length Constraint=None"},
      {"2.5.29.14", ExtensionValue::Kind::Text, 0, IdText(ExtLine("names", "subjectKeyIdentifier"))},
      {"2.5.29.35", ExtensionValue::Kind::Text, 0, u"KeyID=" + IdText(ExtLine("names", "authorityKeyIdentifier"))},
      {"2.5.29.31", ExtensionValue::Kind::Text, 0, u"[1]ldap://127.0.0.1:1/CN=CRL1,O=Test?certificateRevocationList "},
      {"1.3.6.1.5.5.7.1.1", ExtensionValue::Kind::Text, 0,
       u"[1]Authority Info Access: \r\nAccess Method=证书颁发机构颁发者 (1.3.6.1.5.5.7.48.2), \r\nhttp://ca.test/ca.cer"},
      {"2.16.840.1.113730.1.1", ExtensionValue::Kind::Number, 0xA0, u""},
      {"1.2.3.4", ExtensionValue::Kind::Text, 0, u"\x0c\x05hello"},
  };
  for (const Case& c : cases) {
    ExtensionValue value;
    ASSERT_EQ(names->get_ExtensionByOid(c.oid, value), KMR_SUCCESS) << c.oid;
    EXPECT_EQ(value.kind, c.kind) << c.oid;
    EXPECT_EQ(value.number, c.number) << c.oid;
    EXPECT_EQ(value.text, c.text) << c.oid;
  }
  ExtensionValue untouched;
  untouched.number = 77;
  EXPECT_EQ(names->get_ExtensionByOid("2.5.29.32", untouched), 0x80092004u);
  EXPECT_EQ(untouched.number, 77u);

  ExtensionValue value;
  ASSERT_EQ(Certificate(Root("dc.der"))->get_ExtensionByOid("2.5.29.19", value), KMR_SUCCESS);
  // From the dc fixture's "CA:TRUE,pathlen:2".
  EXPECT_EQ(value.text, u"Subject Type=CA; Path Length Constraint=2");
  // Without 2.5.29.19 the older extension answers.
  ASSERT_EQ(Certificate(Root("nokeyusage.der"))->get_ExtensionByOid("2.5.29.19", value), KMR_SUCCESS);
  EXPECT_EQ(value.text, u"Subject Type=CA; Path Length Constraint=3");
  ASSERT_EQ(Certificate(Root("multi.der"))->get_ExtensionByOid("2.5.29.15", value), KMR_SUCCESS);
  // keyEncipherment, dataEncipherment and keyAgreement give 0x20+0x10+0x08 = 0x38. decipherOnly,
  // the ninth bit, is reported as 0x100.
  EXPECT_EQ(value.number, 0x38u + 0x100u);
  // Long texts come whole.
  ASSERT_EQ(Certificate(Root("longdp.der"))->get_ExtensionByOid("2.5.29.31", value), KMR_SUCCESS);
  // The fixture's 700 'x' characters push the text past 700 units. Its tail shows the text is not
  // cut.
  EXPECT_GT(value.text.size(), 700u);
  EXPECT_EQ(value.text.substr(value.text.size() - 10), u",O=Test?c ");
}

TEST_F(X509Test, KeyUsageAndKeyIdentifier) {
  uint32_t usage = 0;
  ASSERT_EQ(Certificate(Root("names.der"))->get_KeyUsage(&usage), KMR_SUCCESS);
  // get_KeyUsage reduces the extension to a small code. The test expects 1 for names (signature
  // bits) and 2 for multi (encipherment and agreement bits).
  EXPECT_EQ(usage, 1u);
  ASSERT_EQ(Certificate(Root("multi.der"))->get_KeyUsage(&usage), KMR_SUCCESS);
  EXPECT_EQ(usage, 2u);
  usage = 0x55;  // left as the caller set it
  ASSERT_EQ(Certificate(Root("nokeyusage.der"))->get_KeyUsage(&usage), KMR_SUCCESS);
  EXPECT_EQ(usage, 0x55u);

  auto names = Certificate(Root("names.der"));
  uint32_t length = 0;
  ASSERT_EQ(names->get_KeyIdentifier(nullptr, &length), KMR_SUCCESS);
  std::u16string id(length, u'\0');
  ASSERT_EQ(names->get_KeyIdentifier(id.data(), &length), KMR_SUCCESS);
  // As with get_SN, the counted terminator is dropped. Here the identifier is openssl's uppercase
  // hex without colons, unlike the lowercase unpadded bytes of the extension text.
  id.resize(id.size() - 1);
  std::string expected = ExtLine("names", "subjectKeyIdentifier");
  expected.erase(std::remove(expected.begin(), expected.end(), ':'), expected.end());
  EXPECT_EQ(id, Text(expected));
}

TEST_F(X509Test, PublicKeyInTheThreeLayouts) {
  auto names = Certificate(Root("names.der"));  // RSA-1024
  std::string hex = Cli("openssl x509 -in names.pem -noout -modulus");
  // openssl prints "Modulus=<hex>". The text up to '=' is dropped, and each pair of digits becomes
  // one byte: 128 for a 1024-bit key.
  hex.erase(0, hex.find('=') + 1);
  Bytes modulus;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) modulus.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  ASSERT_EQ(modulus.size(), 128u);

  struct Case {
    uint32_t layoutIn;
    uint32_t layoutOut;
    size_t offset;
    bool reversed;
  } cases[] = {{RSA_LAYOUT_PKCS11, 2, 0, false}, {RSA_LAYOUT_SKF, 3, 128, false}, {7, 1, 0, true}};
  for (const Case& c : cases) {
    PublicKeyBlob blob{};
    blob.key.rsa.layout = c.layoutIn;
    ASSERT_EQ(names->get_PublicKey(&blob), KMR_SUCCESS);
    EXPECT_EQ(static_cast<uint32_t>(blob.keyUsage), 1);
    EXPECT_EQ(static_cast<uint32_t>(blob.version), 1);
    EXPECT_EQ(static_cast<uint32_t>(blob.keyAlgorithm), 1);
    EXPECT_EQ(static_cast<uint32_t>(blob.key.rsa.layout), c.layoutOut);
    EXPECT_EQ(static_cast<uint32_t>(blob.key.rsa.bitLength), 1024u);
    EXPECT_EQ(static_cast<uint32_t>(blob.key.rsa.exponent), 65537u);
    Bytes got(blob.key.rsa.modulus + c.offset, blob.key.rsa.modulus + c.offset + 128);
    if (c.reversed) std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, modulus) << c.layoutIn;
    // rest is the other half of the first 256 bytes, which must be zero: bytes 128–255 for offset
    // 0, and bytes 0–127 for offset 128.
    const size_t rest = c.offset == 0 ? 128 : 0;
    EXPECT_TRUE(std::all_of(blob.key.rsa.modulus + rest, blob.key.rsa.modulus + rest + 128, [](uint8_t b) { return b == 0; }));
  }

  PublicKeyBlob blob{};
  EXPECT_EQ(Certificate(Root("big.der"))->get_PublicKey(&blob), KMR_INVALID_DATA);  // over 2048 bits
  EXPECT_EQ(names->get_PublicKey(nullptr), KMR_BAD_ARGUMENT);

  const Bytes sm2Der = Sm2("leaf.der");
  CertPtr x = testkit::LoadCert(sm2Der);
  // An uncompressed point is 65 bytes: 0x04, then 32 bytes of X, then 32 of Y. Hence the copies
  // from data+1 and data+33.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x.get());
  ASSERT_EQ(ASN1_STRING_length(bits), 65);
  PublicKeyBlob sm2{};
  ASSERT_EQ(Certificate(sm2Der)->get_PublicKey(&sm2), KMR_SUCCESS);
  EXPECT_EQ(static_cast<uint32_t>(sm2.keyAlgorithm), 2);
  EXPECT_EQ(static_cast<uint32_t>(sm2.key.sm2.bitLength), 256u);
  // Each SM2 coordinate sits in the upper 32 bytes of a 64-byte field, and the lower 32 bytes stay
  // zero.
  EXPECT_TRUE(std::equal(sm2.key.sm2.x + 32, sm2.key.sm2.x + 64, ASN1_STRING_get0_data(bits) + 1));
  EXPECT_TRUE(std::equal(sm2.key.sm2.y + 32, sm2.key.sm2.y + 64, ASN1_STRING_get0_data(bits) + 33));
  EXPECT_TRUE(std::all_of(sm2.key.sm2.x, sm2.key.sm2.x + 32, [](uint8_t b) { return b == 0; }));

  PublicKeyBlob compressed{};
  EXPECT_EQ(Certificate(Sm2("compressed.der"))->get_PublicKey(&compressed), KMR_INVALID_DATA);  // 33-byte point

  PublicKeyBlob none{};
  ASSERT_EQ(Certificate(Root("nokeyusage.der"))->get_PublicKey(&none), KMR_SUCCESS);
  // nokeyusage has no key usage extension, so the blob's keyUsage is 0.
  EXPECT_EQ(static_cast<uint32_t>(none.keyUsage), 0);
}

TEST_F(X509Test, ProviderAndContainer) {
  auto cert = Certificate(Root("nokeyusage.der"));
  uint32_t length = 0;
  // Before set_ProviderInfo, the container query fails with an error code.
  EXPECT_EQ(cert->get_Container(nullptr, &length), 0x80092004u);  // nothing recorded, no property
  // An empty provider name is refused, and so is either name at 128 characters; 127 is accepted.
  EXPECT_EQ(cert->set_ProviderInfo("", "c"), KMR_BAD_ARGUMENT);
  EXPECT_EQ(cert->set_ProviderInfo(std::string(128, 'p').c_str(), "c"), KMR_BAD_ARGUMENT);
  EXPECT_EQ(cert->set_ProviderInfo("p", std::string(128, 'c').c_str()), KMR_BAD_ARGUMENT);
  ASSERT_EQ(cert->set_ProviderInfo("VELK CSP", std::string(127, 'c').c_str()), KMR_SUCCESS);

  ASSERT_EQ(cert->get_Container(nullptr, &length), KMR_SUCCESS);
  // 127 characters plus terminator. Unlike the subject, the copy also reports 128, so only the
  // first 127 units are compared.
  EXPECT_EQ(length, 128u);
  std::u16string container(length, u'\0');
  ASSERT_EQ(cert->get_Container(container.data(), &length), KMR_SUCCESS);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(container.substr(0, 127), std::u16string(127, u'c'));

  // The property carries the names; no key usage means the exchange key.
  uint32_t size = 0;
  ASSERT_EQ(velk_cert_get_property(cert->get_CertContext(), VELK_CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size), 1);
  // The size is rounded up to whole uint64_t elements, so the cast below sees 8-byte-aligned
  // storage at least size bytes long.
  std::vector<uint64_t> buffer((size + 7) / 8);
  ASSERT_EQ(velk_cert_get_property(cert->get_CertContext(), VELK_CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size), 1);
  const auto* info = reinterpret_cast<const velk_cert_key_prov_info*>(buffer.data());
  EXPECT_EQ(info->key_spec, static_cast<uint32_t>(VELK_AT_KEYEXCHANGE));
  EXPECT_EQ(info->provider_type, 1u);

  // A certificate from a store answers from the property it carries.
  AddToStore("MY", Root("nokeyusage.der"));
  VELK_HCERTSTORE store = velk_cert_open_system_store("MY", 0);
  const velk_cert_context* stored = velk_cert_enum(store, nullptr);
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(velk_cert_set_property(stored, VELK_CERT_KEY_PROV_INFO_PROP_ID, 0, info), 1);
  uint32_t derLength = 0;
  const uint8_t* der = velk_cert_encoded(stored, &derLength);
  CX509Certificate fromStore;
  ASSERT_EQ(fromStore.FromBuffer(der, derLength), KMR_SUCCESS);
  // fromStore gets its own context from the DER. The property is set on that context, and
  // get_ProviderName reads it from there.
  ASSERT_EQ(velk_cert_set_property(fromStore.get_CertContext(), VELK_CERT_KEY_PROV_INFO_PROP_ID, 0, info), 1);
  ASSERT_EQ(fromStore.get_ProviderName(nullptr, &length), KMR_SUCCESS);
  std::u16string provider(length, u'\0');
  ASSERT_EQ(fromStore.get_ProviderName(provider.data(), &length), KMR_SUCCESS);
  // The copied length keeps the terminator, so the expected string ends with '\0'.
  EXPECT_EQ(provider, std::u16string(u"VELK CSP") + u'\0');
  velk_cert_free(stored);
  velk_cert_close_store(store);
}

}  // namespace
}  // namespace tessmoor::x509test
