// The dispatcher's encoding, request, PFX and certificate-key functions on
// the software provider, checked with OpenSSL.
#include "softcsp_fixture.h"

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace {

using namespace softcsptest;

// Formats a status code as eight hex digits, so a failed expectation shows both codes in readable
// form.
std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// One common name as CERT_NAME_INFO.
struct OneName {
  // info points at rdn, rdn at attr and attr at the bytes of value, so an instance must stay where
  // it was built while its info is in use. A copy or move would point into the old object.
  explicit OneName(const std::string& text, DWORD type = CERT_RDN_PRINTABLE_STRING) : value(text) {
    attr.pszObjId = const_cast<char*>(szOID_COMMON_NAME);
    attr.dwValueType = type;
    attr.Value.cbData = static_cast<DWORD>(value.size());
    attr.Value.pbData = reinterpret_cast<BYTE*>(value.data());
    rdn = {1, &attr};
    info = {1, &rdn};
  }
  std::string value;
  CERT_RDN_ATTR attr{};
  CERT_RDN rdn{};
  CERT_NAME_INFO info{};
};

// Uses the fixture's two-call rule. An empty result means the length call or the data call failed.
Bytes Encode(LPCSTR type, const void* info) {
  return TwoCalls([&](BYTE* p, DWORD* n) { return velk_CryptEncodeObject(X509_ASN_ENCODING, type, info, p, n); });
}

// The reference encoding: the same one-entry common name built and DER-encoded by OpenSSL, with
// the ASN.1 string type chosen by the caller.
Bytes OpenSslName(const std::string& text, int type) {
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_NID(name, NID_commonName, type,
                             reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size()), -1, 0);
  // The first i2d call only measures. The second writes into the sized buffer and advances p past
  // the bytes it wrote.
  Bytes der(static_cast<std::size_t>(i2d_X509_NAME(name, nullptr)));
  unsigned char* p = der.data();
  i2d_X509_NAME(name, &p);
  X509_NAME_free(name);
  return der;
}

TEST_F(SoftProviderTest, NamesEncodeAsOpenSslDoes) {
  struct Case {
    std::string text;
    DWORD type;
    std::uint32_t error;  // 0: encodes
  };
  // The 300-character name makes the lengths take more than one byte. '@', '*' and the UTF-8 bytes
  // of "é" are outside the printable-string set, so the encoder must refuse them. The same "é"
  // bytes are accepted once the value type is UTF-8.
  for (const Case& c : {Case{"Alice Example", CERT_RDN_PRINTABLE_STRING, 0},
                        Case{"A-Z a-z 0-9 '()+,-./:=?", CERT_RDN_PRINTABLE_STRING, 0},
                        Case{std::string(300, 'n'), CERT_RDN_PRINTABLE_STRING, 0},
                        Case{"caf\xC3\xA9", CERT_RDN_UTF8_STRING, 0},
                        Case{"alice@example", CERT_RDN_PRINTABLE_STRING, CRYPT_E_INVALID_PRINTABLE_STRING},
                        Case{"a*b", CERT_RDN_PRINTABLE_STRING, CRYPT_E_INVALID_PRINTABLE_STRING},
                        Case{"caf\xC3\xA9", CERT_RDN_PRINTABLE_STRING, CRYPT_E_INVALID_PRINTABLE_STRING}}) {
    SCOPED_TRACE(c.text);
    OneName name(c.text, c.type);
    DWORD length = 0;
    // A length-only call with no buffer. For a name the encoder refuses, this call already fails
    // with the error.
    const BOOL ok = velk_CryptEncodeObject(X509_ASN_ENCODING, VELK_X509_NAME, &name.info, nullptr, &length);
    if (c.error != 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(Hex(velk_get_last_error()), Hex(c.error));
      continue;
    }
    EXPECT_EQ(Encode(VELK_X509_NAME, &name.info),
              OpenSslName(c.text, c.type == CERT_RDN_UTF8_STRING ? V_ASN1_UTF8STRING : V_ASN1_PRINTABLESTRING));
    // A buffer one byte short of the reported length must be refused with ERROR_MORE_DATA, and the
    // needed length written back.
    Bytes small(length - 1);
    DWORD capacity = length - 1;
    EXPECT_FALSE(velk_CryptEncodeObject(X509_ASN_ENCODING, VELK_X509_NAME, &name.info, small.data(), &capacity));
    EXPECT_EQ(velk_get_last_error(), ERROR_MORE_DATA);
    EXPECT_EQ(capacity, length);
  }
}

TEST_F(SoftProviderTest, UtcTimesInTheirCentury) {
  struct Case {
    std::int64_t unixSeconds;
    const char* text;  // nullptr: out of range
  };
  // The first and last accepted cases are the bounds of UTCTime's two-digit years: 1950-01-01
  // 00:00:00 and 2049-12-31 23:59:59. One second beyond either bound must fail with
  // CRYPT_E_BAD_ENCODE.
  for (const Case& c : {Case{1797314400, "261215060000Z"}, Case{-631152000, "500101000000Z"},
                        Case{2524607999, "491231235959Z"}, Case{0, "700101000000Z"},
                        Case{2524608000, nullptr}, Case{-631152001, nullptr}}) {
    SCOPED_TRACE(c.unixSeconds);
    // Turns the Unix seconds into 100-nanosecond FILETIME ticks. The extra 1234567 ticks, just
    // over a tenth of a second, must not show in the text, so parts of a second are dropped.
    const std::uint64_t ticks =
        static_cast<std::uint64_t>(c.unixSeconds + 11644473600ll) * 10000000ull + 1234567;
    // Splits the 64-bit tick count into its low and high 32-bit words.
    const velk_filetime time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    if (c.text == nullptr) {
      DWORD length = 0;
      EXPECT_FALSE(velk_CryptEncodeObject(X509_ASN_ENCODING, PKCS_UTC_TIME, &time, nullptr, &length));
      EXPECT_EQ(Hex(velk_get_last_error()), Hex(CRYPT_E_BAD_ENCODE));
      continue;
    }
    // The expected DER is tag 0x17 (UTCTime), length 13, then the 13 characters YYMMDDHHMMSSZ.
    Bytes expected = {0x17, 13};
    expected.insert(expected.end(), c.text, c.text + 13);
    EXPECT_EQ(Encode(PKCS_UTC_TIME, &time), expected);
  }
}

Bytes PublicKeyInfo(HCRYPTPROV prov, DWORD spec) {
  return TwoCalls([&](BYTE* p, DWORD* n) {
    return velk_CryptExportPublicKeyInfo(prov, spec, X509_ASN_ENCODING, p, n);
  });
}

TEST_F(SoftProviderTest, RequestsAreSignedThroughTheProvider) {
  HCRYPTPROV prov = 0;
  // A named container with a 2048-bit signature pair; the key size is carried in the upper 16 bits
  // of the flags. No exchange pair is made, and the last part of the test relies on that.
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, "request", kSoftProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(velk_CryptGenKey(prov, AT_SIGNATURE, 2048u << 16, &key));
  velk_CryptDestroyKey(key);
  OneName name("Request Holder");
  Bytes subject = Encode(VELK_X509_NAME, &name.info);
  Bytes spki = PublicKeyInfo(prov, AT_SIGNATURE);
  ASSERT_FALSE(spki.empty());
  // Version 0, the subject name and the public key info, with no attributes, form the request body
  // the provider signs.
  const CERT_REQUEST_INFO info{0, {static_cast<DWORD>(subject.size()), subject.data()},
                               {static_cast<DWORD>(spki.size()), spki.data()}};
  // The same body is signed once with SHA-1 and once with SHA-256 RSA. OpenSSL must report the
  // matching signature algorithm each time.
  for (const char* oid : {szOID_RSA_SHA1RSA, szOID_RSA_SHA256RSA}) {
    SCOPED_TRACE(oid);
    CRYPT_ALGORITHM_IDENTIFIER algorithm{const_cast<char*>(oid), {0, nullptr}};
    const Bytes request = TwoCalls([&](BYTE* p, DWORD* n) {
      return velk_CryptSignAndEncodeCertificate(prov, AT_SIGNATURE, X509_ASN_ENCODING,
                                                X509_CERT_REQUEST_TO_BE_SIGNED, &info, &algorithm,
                                                nullptr, p, n);
    });
    ASSERT_FALSE(request.empty());
    const unsigned char* p = request.data();
    X509_REQ* parsed = d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size()));
    ASSERT_NE(parsed, nullptr);
    // The parser must consume every byte, so the output has no trailing bytes beyond the request.
    EXPECT_EQ(p, request.data() + request.size());
    EVP_PKEY* pub = X509_REQ_get_pubkey(parsed);
    // Verified with the public key carried in the request itself, so the signature must match the
    // key exported by the provider.
    EXPECT_EQ(X509_REQ_verify(parsed, pub), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(parsed),
              std::strcmp(oid, szOID_RSA_SHA1RSA) == 0 ? NID_sha1WithRSAEncryption
                                                       : NID_sha256WithRSAEncryption);
    const X509_NAME_ENTRY* cn = X509_NAME_get_entry(X509_REQ_get_subject_name(parsed), 0);
    // OneName defaults to a printable string, and that type must survive into the signed request.
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(cn)), V_ASN1_PRINTABLESTRING);
    EVP_PKEY_free(pub);
    X509_REQ_free(parsed);
    // A changed byte of the signed part no longer verifies.
    Bytes changed = request;
    changed[40] ^= 0x01;
    p = changed.data();
    parsed = d2i_X509_REQ(nullptr, &p, static_cast<long>(changed.size()));
    // A changed byte may also make the request unparseable. That outcome is accepted too, and only
    // a request that still parses must fail verification.
    if (parsed != nullptr) {
      pub = X509_REQ_get_pubkey(parsed);
      EXPECT_NE(X509_REQ_verify(parsed, pub), 1);
      EVP_PKEY_free(pub);
      X509_REQ_free(parsed);
    }
  }
  // The exchange key is missing: the provider's error comes through.
  CRYPT_ALGORITHM_IDENTIFIER sha1{const_cast<char*>(szOID_RSA_SHA1RSA), {0, nullptr}};
  Bytes out(4096);
  DWORD length = static_cast<DWORD>(out.size());
  EXPECT_FALSE(velk_CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                                  X509_CERT_REQUEST_TO_BE_SIGNED, &info, &sha1,
                                                  nullptr, out.data(), &length));
  EXPECT_EQ(Hex(velk_get_last_error()), Hex(NTE_NO_KEY));
  velk_CryptReleaseContext(prov, 0);
}

// ---- PFX ----------------------------------------------------------------------------

using PkeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertOwner = std::unique_ptr<X509, decltype(&X509_free)>;

// Builds a v3 certificate with serial 7, valid for the next hour and signed with SHA-256 by
// issuer. The issuer name is always set to the certificate's own subject name, even when the
// signing key differs.
CertOwner Certificate(EVP_PKEY* subject, EVP_PKEY* issuer, const char* cn) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, subject);
  X509_sign(cert, issuer, EVP_sha256());
  return {cert, X509_free};
}

Bytes Der(X509* cert) {
  Bytes der(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// Returns an empty vector when PKCS12_create fails. The CA certificate, when given, goes into the
// extra-certificates stack. The stack is freed right after creation, which releases only the stack
// and not the certificate.
Bytes Pfx(const char* password, EVP_PKEY* key, X509* cert, X509* ca) {
  STACK_OF(X509)* cas = sk_X509_new_null();
  if (ca != nullptr) sk_X509_push(cas, ca);
  PKCS12* p12 = PKCS12_create(password, "pfx", key, cert, cas, 0, 0, 0, 0, 0);
  sk_X509_free(cas);
  Bytes der(p12 ? static_cast<std::size_t>(i2d_PKCS12(p12, nullptr)) : 0);
  unsigned char* p = der.data();
  if (p12) i2d_PKCS12(p12, &p);
  PKCS12_free(p12);
  return der;
}

// Counts regular files at any depth. When the folder cannot be opened, the iterator starts at end,
// so the count is 0.
std::size_t FilesIn(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    n += it->is_regular_file() ? 1 : 0;
  return n;
}

TEST_F(SoftProviderTest, PfxKeysStayInMemory) {
  const PkeyOwner caKey(NewRsa(2048, 65537), EVP_PKEY_free);
  const PkeyOwner key(NewRsa(1024, 65537), EVP_PKEY_free);
  const CertOwner ca = Certificate(caKey.get(), caKey.get(), "PFX CA");
  const CertOwner leaf = Certificate(key.get(), caKey.get(), "PFX Holder");
  const Bytes pfx = Pfx("secret", key.get(), leaf.get(), ca.get());
  ASSERT_FALSE(pfx.empty());
  const std::filesystem::path users = std::filesystem::path(root_) / "c/Users";

  // A wrong password must fail with this status. A 40-byte run of 0x30 bytes that is no PFX must
  // fail with CRYPT_E_BAD_ENCODE.
  EXPECT_EQ(velk_PFXImportCertStore(pfx.data(), static_cast<DWORD>(pfx.size()), "wrong", 0), nullptr);
  EXPECT_EQ(Hex(velk_get_last_error()), Hex(0x80070056u));
  const Bytes garbage(40, 0x30);
  EXPECT_EQ(velk_PFXImportCertStore(garbage.data(), static_cast<DWORD>(garbage.size()), "", 0), nullptr);
  EXPECT_EQ(Hex(velk_get_last_error()), Hex(CRYPT_E_BAD_ENCODE));

  // The same PFX is imported twice. Without flags the private key must be unexportable; with
  // CRYPT_EXPORTABLE_PFX its PRIVATEKEYBLOB must match OpenSSL's key byte for byte.
  for (const DWORD flags : {DWORD{0}, DWORD{CRYPT_EXPORTABLE_PFX}}) {
    VELK_HPFXSTORE store = velk_PFXImportCertStore(pfx.data(), static_cast<DWORD>(pfx.size()), "secret", flags);
    ASSERT_NE(store, nullptr);
    std::vector<Bytes> seen;
    HCRYPTPROV held = 0;
    for (const velk_cert_context* c = velk_PFXEnumCertificates(store, nullptr); c != nullptr;
         c = velk_PFXEnumCertificates(store, c)) {
      std::uint32_t size = 0;
      const std::uint8_t* der = velk_cert_encoded(c, &size);
      seen.emplace_back(der, der + size);
      HCRYPTPROV prov = 0;
      DWORD spec = 0;
      BOOL callerFrees = TRUE;
      // CRYPT_ACQUIRE_COMPARE_KEY_FLAG makes the provider check that the held key matches the
      // certificate's public key.
      const BOOL ok = velk_CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                             &prov, &spec, &callerFrees);
      if (seen.back() == Der(leaf.get())) {
        ASSERT_TRUE(ok);
        EXPECT_EQ(spec, static_cast<DWORD>(AT_KEYEXCHANGE));
        // callerFrees FALSE: the handle belongs to the store and is not released here. It is used
        // only until the store is closed.
        EXPECT_FALSE(callerFrees);
        held = prov;
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(Hex(velk_get_last_error()), Hex(CRYPT_E_NO_KEY_PROPERTY));
      }
    }
    // Enumeration must yield exactly the leaf and then the CA, in that order.
    EXPECT_EQ(seen, (std::vector<Bytes>{Der(leaf.get()), Der(ca.get())}));
    ASSERT_NE(held, 0u);
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(velk_CryptGetUserKey(held, AT_KEYEXCHANGE, &pair));
    DWORD length = 0;
    if (flags == 0) {
      EXPECT_FALSE(velk_CryptExportKey(pair, 0, PRIVATEKEYBLOB, 0, nullptr, &length));
      EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY_STATE);
    } else {
      EXPECT_EQ(Export(pair, 0, PRIVATEKEYBLOB), PrivateBlob(key.get(), CALG_RSA_KEYX));
    }
    velk_CryptDestroyKey(pair);
    EXPECT_TRUE(velk_PFXCloseStore(store));
  }
  // Keys imported from a PFX must never reach the profile folders, so nothing may be written under
  // c/Users by either import.
  EXPECT_EQ(FilesIn(users), 0u) << "no key of the PFX was written";
}

TEST_F(SoftProviderTest, CertificateKeysFromTheKeyProviderProperty) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, "holder", kSoftProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY key = 0;
  // The pair is exportable only so that its private blob can be loaded into a verification context
  // below.
  ASSERT_TRUE(velk_CryptGenKey(prov, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &key));
  const Bytes blob = Export(key, 0, PRIVATEKEYBLOB);
  velk_CryptDestroyKey(key);
  velk_CryptReleaseContext(prov, 0);
  // The container's own key in a certificate, and another key.
  HCRYPTPROV scratch = 0;
  // A verification context holding the same pair yields its public key info. The named container
  // itself is not opened for this.
  ASSERT_TRUE(velk_CryptAcquireContextA(&scratch, nullptr, kSoftProvider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(velk_CryptImportKey(scratch, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
  const Bytes spki = PublicKeyInfo(scratch, AT_KEYEXCHANGE);
  velk_CryptReleaseContext(scratch, 0);
  const unsigned char* p = spki.data();
  const PkeyOwner own(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())), EVP_PKEY_free);
  const PkeyOwner other(NewRsa(1024, 65537), EVP_PKEY_free);
  const std::u16string container = u"holder";
  const std::u16string provider = u"Microsoft Enhanced Cryptographic Provider v1.0";
  for (const bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "its key" : "another key");
    // Both certificates are signed by the other key. Only the subject key differs between the two
    // runs.
    const CertOwner cert = Certificate(matching ? own.get() : other.get(), other.get(), "Holder");
    const Bytes der = Der(cert.get());
    const velk_cert_context* context = velk_cert_create(der.data(), static_cast<std::uint32_t>(der.size()));
    ASSERT_NE(context, nullptr);
    HCRYPTPROV acquired = 0;
    DWORD spec = 0;
    BOOL callerFrees = FALSE;
    // With no key-provider property on the certificate, acquiring a key must fail with
    // CRYPT_E_NO_KEY_PROPERTY.
    EXPECT_FALSE(velk_CryptAcquireCertificatePrivateKey(context, 0, nullptr, &acquired, &spec, &callerFrees));
    EXPECT_EQ(Hex(velk_get_last_error()), Hex(CRYPT_E_NO_KEY_PROPERTY));
    // Points the certificate at container "holder" of the named provider, type PROV_RSA_FULL,
    // flags 0, exchange pair.
    const velk_cert_key_prov_info info{reinterpret_cast<const uint16_t*>(container.c_str()),
                                       reinterpret_cast<const uint16_t*>(provider.c_str()),
                                       PROV_RSA_FULL, 0, AT_KEYEXCHANGE};
    ASSERT_TRUE(velk_cert_set_property(context, VELK_CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    const BOOL ok = velk_CryptAcquireCertificatePrivateKey(context, CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                                           nullptr, &acquired, &spec, &callerFrees);
    // The key comparison rejects the certificate whose public key is not the container's, with
    // NTE_BAD_PUBLIC_KEY.
    EXPECT_EQ(ok, matching ? TRUE : FALSE);
    if (ok) {
      // Here the context was opened for the caller, so the caller releases it.
      EXPECT_TRUE(callerFrees);
      EXPECT_EQ(spec, static_cast<DWORD>(AT_KEYEXCHANGE));
      EXPECT_TRUE(velk_CryptReleaseContext(acquired, 0));
    } else {
      EXPECT_EQ(Hex(velk_get_last_error()), Hex(NTE_BAD_PUBLIC_KEY));
    }
    velk_cert_free(context);
  }
}

}  // namespace
