// The certificate object as a page calls it: a certificate loaded from
// Base64 and every property read, the identity numbers by their rules,
// binding by handle and what a stale binding answers, the personal store
// questions and the certificate view.
#include <gtest/gtest.h>

#include <ctime>

#include "app/prompter/scripted_prompter.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "app/script/script_prompter.h"
#include "app/script/script_session.h"
#include "cert_maker.h"
#include "page_calls.h"
#include "script_fixture.h"
#include "velk/certstore.h"

namespace {

using namespace script_test;
using velk::ComPtr;
using velk::Variant;

// The results the certificate object is expected to give. kUnbound is what every reading member
// answers while the object holds no certificate, and kBadArgument is what SetCertObj answers when
// it refuses a handle.
constexpr HRESULT kUnbound = static_cast<HRESULT>(0x8100000Bu);
constexpr HRESULT kBadArgument = static_cast<HRESULT>(0x81000004u);
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x81000005u);
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x81000007u);
constexpr HRESULT kNotBase64 = static_cast<HRESULT>(0x81000010u);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80092004u);
constexpr HRESULT kNotACertificate = static_cast<HRESULT>(0x8009310Bu);

// timegm reads the fields as UTC whatever the test machine's time zone is, so validity bounds
// never move with the host. tm_year counts from 1900 and tm_mon from 0, so Utc(2019, 12, ...)
// stores tm_year 119 and tm_mon 11.
time_t Utc(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return timegm(&t);
}

// Puts a DER certificate into the current user's "MY" store and replaces an equal one already
// there. The add call reports success as 1.
void AddToPersonalStore(const Bytes& der) {
  const velk_cert_context* ctx = velk_cert_create(der.data(), static_cast<uint32_t>(der.size()));
  ASSERT_NE(ctx, nullptr);
  VELK_HCERTSTORE store = velk_cert_open_system_store("MY", VELK_CERT_SYSTEM_STORE_CURRENT_USER);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(velk_cert_add_to_store(store, ctx, VELK_CERT_STORE_ADD_REPLACE_EXISTING, nullptr), 1);
  velk_cert_close_store(store);
  velk_cert_free(ctx);
}

// Counts the certificates in the same store by passing each context back to velk_cert_enum until
// it answers null. A store that cannot be opened counts as 0.
size_t PersonalStoreSize() {
  VELK_HCERTSTORE store = velk_cert_open_system_store("MY", VELK_CERT_SYSTEM_STORE_CURRENT_USER);
  if (store == nullptr) return 0;
  size_t n = 0;
  for (const velk_cert_context* c = velk_cert_enum(store, nullptr); c != nullptr; c = velk_cert_enum(store, c)) ++n;
  velk_cert_close_store(store);
  return n;
}

// Every object this fixture makes is created through New with count_.
class CertificateObject : public FreshRoot {
 protected:
  // Loads der the way a page does, as Base64 text through FromString. A failed load is only
  // recorded by EXPECT_EQ, and the object is still returned, unbound.
  ComPtr<IDispatch> Loaded(const Bytes& der) {
    ComPtr<IDispatch> cert = New(count_, "VELKCertificate");
    EXPECT_EQ(Call(cert.get(), u"FromString", {Variant::Text(Base64(der))}).hr, S_OK);
    return cert;
  }
  velk::ObjectCount count_;
};

// Every member that reads the certificate answers 0x8100000B on a new
// object; GetCertObj succeeds with handle 0.
TEST_F(CertificateObject, ANewObjectIsUnbound) {
  ComPtr<IDispatch> cert = New(count_, "VELKCertificate");
  // A new object reports handle 0, the same value SetCertObj refuses later.
  EXPECT_EQ(HandleOf(cert.get()), 0u);
  // Walks the member list of the class table instead of naming members here, so every listed
  // member is covered. The three members it skips bind the object or report its binding, and do
  // not read the certificate.
  for (const velk::MemberSpec& m : ClassNamed("VELKCertificate").defaultInterface->members) {
    if (m.name == "SetCertObj" || m.name == "GetCertObj" || m.name == "FromString") continue;
    std::vector<Variant> args;
    for (const velk::ParamSpec& p : m.params()) {
      if (p.direction != velk::ParamDirection::In) continue;
      // Gives each input parameter a value of its type, "CN" for text and 7 for anything else, so
      // the call has a full argument list. Out parameters are left to Invoke.
      args.push_back(p.type == VT_BSTR ? Variant::Text("CN") : Variant::UInt32(7));
    }
    EXPECT_EQ(Call(cert.get(), velk::Utf8ToUtf16(m.name), std::move(args)).hr, kUnbound) << m.name;
  }
}

TEST_F(CertificateObject, EveryPropertyOfALoadedCertificate) {
  CertSpec spec;
  // The subject is given in the order C, O, CN. The expected Subject text keeps that order and
  // joins the parts with ", ".
  spec.subject = {{"C", "CN"}, {"O", "Tessmoor Works"}, {"CN", "Li Lei"}};
  spec.keyUsage = "critical,digitalSignature";
  spec.serial = 0x0ABCDEF1;
  spec.notBefore = Utc(2019, 12, 31, 16, 30);  // 1 January 2020 00:30 in China
  spec.notAfter = Utc(2031, 6, 30, 23, 59);
  // TaxCode and get_ExtensionByOid both read this text extension.
  spec.textExtensions = {{"1.2.156.10260.4.1.5", "TAX-0042"}};
  const Bytes der = MakeCert(spec);
  ComPtr<IDispatch> cert = Loaded(der);

  struct TextCase {
    std::u16string member;
    std::string expected;
  };
  // SN is the serial in upper-case hex with its leading zero kept: 0x0ABCDEF1 gives "0ABCDEF1",
  // and 0x1111 further down gives "1111". ValidFrom is the UTC calendar day of notBefore, not the
  // next day named above. ToString gives back exactly the Base64 that was loaded.
  const TextCase texts[] = {
      {u"SN", "0ABCDEF1"},
      {u"Issuer", "O=VELK Test CA, CN=VELK Test Issuer"},
      {u"Subject", "C=CN, O=Tessmoor Works, CN=Li Lei"},
      {u"ValidFrom", "2019-12-31"},
      {u"ValidUntil", "2031-06-30"},
      {u"ToString", Base64(der)},
      {u"TaxCode", "TAX-0042"},
  };
  for (const TextCase& t : texts) {
    const Answer a = Call(cert.get(), t.member);
    EXPECT_EQ(a.hr, S_OK) << velk::Utf16ToUtf8(t.member);
    EXPECT_EQ(a.Text(), t.expected) << velk::Utf16ToUtf8(t.member);
  }
  // The key identifier: SHA-1 of the key bits without the extension, 40 digits.
  const Answer keyId = Call(cert.get(), u"KeyIdentifier");
  EXPECT_EQ(keyId.hr, S_OK);
  EXPECT_EQ(keyId.Text().size(), 40u);

  struct NumberCase {
    std::u16string member;
    ULONG expected;
  };
  // KeyType 1 is this default RSA key (an SM2 key gives 2 below). KeyUsage 1 comes from the
  // digitalSignature usage.
  const NumberCase numbers[] = {
      {u"KeyType", 1}, {u"KeyUsage", 1}, {u"CertType", 0},
  };
  for (const NumberCase& n : numbers) {
    const Answer a = Call(cert.get(), n.member);
    EXPECT_EQ(a.hr, S_OK) << velk::Utf16ToUtf8(n.member);
    EXPECT_EQ(a.Number(), n.expected) << velk::Utf16ToUtf8(n.member);
  }
  const Answer dev = Call(cert.get(), u"DevIndex");
  EXPECT_EQ(dev.hr, S_OK);
  // DevIndex answers a signed VT_INT, unlike the ULONG members, so the type is checked before
  // intVal is read.
  EXPECT_EQ(dev.value->vt, VT_INT);
  EXPECT_EQ(dev.value->intVal, 0) << "no enumerator has touched a loaded certificate";
  const Answer registered = Call(cert.get(), u"IsRegisted");
  EXPECT_EQ(registered.hr, S_OK);
  EXPECT_EQ(registered.value->boolVal, VARIANT_FALSE);
  // A loaded certificate names no key container.
  EXPECT_NE(Call(cert.get(), u"Container").hr, S_OK);

  // Name nodes by short name and by OID; a missing one fails.
  EXPECT_EQ(Call(cert.get(), u"get_IssuerNode", {Variant::Text("CN")}).Text(), "VELK Test Issuer");
  EXPECT_EQ(Call(cert.get(), u"get_UserNode", {Variant::Text("O")}).Text(), "Tessmoor Works");
  EXPECT_EQ(Call(cert.get(), u"get_IssuerNode", {Variant::Text("OU")}).hr, kBadArgument);
  EXPECT_EQ(Call(cert.get(), u"get_UserNode", {Variant::Text("2.5.4.1")}).hr, kBadArgument);

  // Extensions: a number, a text, a missing one, an empty OID.
  const Answer usage = Call(cert.get(), u"get_ExtensionByOid", {Variant::Text("2.5.29.15")});
  EXPECT_EQ(usage.hr, S_OK);
  // Read through the extension, the key usage bit string gives 0x80, because digitalSignature is
  // the highest bit of its first byte. The KeyUsage property maps the same extension to 1.
  EXPECT_EQ(usage.Number(), 0x80u);
  EXPECT_EQ(Call(cert.get(), u"get_ExtensionByOid", {Variant::Text("1.2.156.10260.4.1.5")}).Text(), "TAX-0042");
  // An OID the certificate lacks answers kNotFound, while an empty OID is an argument error.
  EXPECT_EQ(Call(cert.get(), u"get_ExtensionByOid", {Variant::Text("1.2.3.4")}).hr, kNotFound);
  EXPECT_EQ(Call(cert.get(), u"get_ExtensionByOid", {Variant::Text("")}).hr, kBadArgument);
}

// Key type, usage and digest over their values.
TEST_F(CertificateObject, KeyTypeUsageAndDigestAlgorithm) {
  struct Case {
    const char* name;
    bool sm2;
    const char* usage;
    const EVP_MD* digest;
    ULONG keyType, keyUsage, digestAlg;
  };
  // KeyType is 1 for RSA and 2 for SM2. KeyUsage is 1 for signing, 2 for encipherment and 0 when
  // the certificate has no usage extension. DigestAlg follows the hash the certificate was signed
  // with.
  const Case cases[] = {
      {"RSA signing, SHA-256", false, "digitalSignature", EVP_sha256(), 1, 1, tessmoor::ALG_DIGEST_SHA256},
      {"RSA exchange, SHA-1", false, "keyEncipherment,dataEncipherment", EVP_sha1(), 1, 2, tessmoor::ALG_DIGEST_SHA1},
      {"SM2 without usage", true, "", EVP_sha256(), 2, 0, tessmoor::ALG_DIGEST_SHA256},
  };
  for (const Case& c : cases) {
    CertSpec spec;
    spec.sm2 = c.sm2;
    spec.keyUsage = c.usage;
    spec.digest = c.digest;
    // Each case loads a fresh object, so no earlier case's certificate stays bound.
    ComPtr<IDispatch> cert = Loaded(MakeCert(spec));
    EXPECT_EQ(Call(cert.get(), u"KeyType").Number(), c.keyType) << c.name;
    EXPECT_EQ(Call(cert.get(), u"KeyUsage").Number(), c.keyUsage) << c.name;
    const Answer digest = Call(cert.get(), u"DigestAlg");
    EXPECT_EQ(digest.hr, S_OK) << c.name;
    EXPECT_EQ(digest.Number(), c.digestAlg) << c.name;
  }
}

// The identity numbers: the authority's extensions first, then the
// subject's identity attribute (2.5.4.1) and telephone attribute by the
// certificate's type.
TEST_F(CertificateObject, IdentityNumbers) {
  struct Case {
    const char* name;
    Pairs subject;
    Pairs extensions;
    ULONG certType;
    const char* idCard;
    const char* ssNo;
    const char* brNo;
    const char* orgCode;
    const char* taxCode;
    const char* uscCode;
  };
  const Case cases[] = {
      {"nothing", {}, {}, 0, "", "", "", "", "", ""},
      {"personal extension", {}, {{"1.2.156.10260.4.1.1", "110101199001011234"}}, 1, "110101199001011234", "", "", "",
       "", ""},
      {"nine-character organisation code", {{"2.5.4.1", "123456789"}}, {}, 2, "", "", "", "12345678-9", "", ""},
      {"ten-character organisation code", {{"2.5.4.1", "12345678-9"}}, {}, 2, "", "", "", "12345678-9", "", ""},
      {"fifteen-character identity", {{"2.5.4.1", "110101900101123"}}, {}, 1, "110101900101123", "", "", "", "", ""},
      {"eighteen-character credit code",
       {{"2.5.4.1", "91350100M000100Y43"}},
       {},
       0,
       "91350100M000100Y43",
       "",
       "",
       "",
       "",
       "91350100M000100Y43"},
      {"short code and registration number",
       {{"2.5.4.1", "12345678"}, {"2.5.4.20", "123456789012345"}},
       {},
       2,
       "",
       "12345678",
       "123456789012345",
       "",
       "",
       ""},
      {"registration number of another length", {{"2.5.4.1", "12345678"}, {"2.5.4.20", "12345"}}, {}, 2, "",
       "12345678", "", "", "", ""},
      {"every extension",
       {{"2.5.4.1", "110101900101123"}},
       {{"1.2.156.10260.4.1.2", "SS-1"},
        {"1.2.156.10260.4.1.3", "BR-1"},
        {"1.2.156.10260.4.1.4", "ORG-1"},
        {"1.2.156.10260.4.1.5", "TAX-1"},
        {"1.2.156.190447.5", "USC-1"}},
       1,
       "110101900101123",
       "SS-1",
       "BR-1",
       "ORG-1",
       "TAX-1",
       "USC-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertSpec spec;
    spec.subject = c.subject;
    // A CN is appended, so the subject is never empty, even in the case that gives no attributes.
    spec.subject.push_back({"CN", "Holder"});
    spec.textExtensions = c.extensions;
    ComPtr<IDispatch> cert = Loaded(MakeCert(spec));
    const Answer type = Call(cert.get(), u"CertType");
    EXPECT_EQ(type.hr, S_OK);
    EXPECT_EQ(type.Number(), c.certType);
    const std::pair<std::u16string, const char*> texts[] = {
        {u"IDCardNo", c.idCard}, {u"SSNo", c.ssNo},       {u"BrNo", c.brNo},
        {u"OrgCode", c.orgCode}, {u"TaxCode", c.taxCode}, {u"USCCode", c.uscCode},
    };
    for (const auto& [member, expected] : texts) {
      const Answer a = Call(cert.get(), member);
      EXPECT_EQ(a.hr, S_OK) << velk::Utf16ToUtf8(member);
      EXPECT_EQ(a.Text(), expected) << velk::Utf16ToUtf8(member);
      // An expected empty value must come back as no text at all. An empty BSTR would fail here,
      // even though Text() alone would match "".
      if (*expected == '\0') {
        EXPECT_TRUE(a.NoText()) << velk::Utf16ToUtf8(member) << ": no text, not an empty one";
      }
    }
  }
}

TEST_F(CertificateObject, LoadingFailures) {
  // The default spec, whose serial reads back as "1234".
  const Bytes der = MakeCert({});
  ComPtr<IDispatch> cert = Loaded(der);
  // An empty text changes nothing.
  EXPECT_EQ(Call(cert.get(), u"FromString", {Variant::Text("")}).hr, kBadArgument);
  EXPECT_EQ(Call(cert.get(), u"SN").Text(), "1234");
  // Text that is not Base64 lets the loaded certificate go.
  EXPECT_EQ(Call(cert.get(), u"FromString", {Variant::Text("not base64 at all!")}).hr, kNotBase64);
  // A failed decode drops the certificate loaded before it; the old one is not kept.
  EXPECT_EQ(Call(cert.get(), u"SN").hr, kUnbound);
  // Base64 of something else than a certificate: the loader's failure, unbound.
  ASSERT_EQ(Call(cert.get(), u"FromString", {Variant::Text(Base64(der))}).hr, S_OK);
  // This is valid Base64 that the loader rejects. The loader's error is passed on, and afterwards
  // the object is unbound with handle 0.
  EXPECT_EQ(Call(cert.get(), u"FromString", {Variant::Text(Base64(Bytes{0x30, 0x03, 0x02, 0x01, 0x05}))}).hr,
            kNotACertificate);
  EXPECT_EQ(Call(cert.get(), u"SN").hr, kUnbound);
  EXPECT_EQ(HandleOf(cert.get()), 0u);
}

// A handle binds a second object to the same certificate; when the owner
// loads another one or goes, the borrower answers 0x8100000B.
TEST_F(CertificateObject, BindingByHandleAndAStaleBinding) {
  // Two different serials, so SN shows which certificate a borrower is bound to.
  CertSpec first;
  first.serial = 0x1111;
  CertSpec second;
  second.serial = 0x2222;
  ComPtr<IDispatch> owner = Loaded(MakeCert(first));
  const ULONG handle = HandleOf(owner.get());
  ASSERT_NE(handle, 0u);
  ASSERT_NE(handle, 0xFFFFFFFFu);

  ComPtr<IDispatch> borrower = New(count_, "VELKCertificate");
  // XOR with a nonzero mask always gives a value different from the real handle. It is refused,
  // and the borrower stays unbound.
  EXPECT_EQ(Call(borrower.get(), u"SetCertObj", {Variant::UInt32(handle ^ 0x5A5A5A5A)}).hr, kBadArgument);
  EXPECT_EQ(Call(borrower.get(), u"SN").hr, kUnbound) << "a refused handle changes nothing";
  ASSERT_EQ(Call(borrower.get(), u"SetCertObj", {Variant::UInt32(handle)}).hr, S_OK);
  EXPECT_EQ(Call(borrower.get(), u"SN").Text(), "1111");
  // The borrower reports the owner's handle, so a handle names the certificate, not the object
  // holding it.
  EXPECT_EQ(HandleOf(borrower.get()), handle);
  // Handing an object its own certificate's handle keeps it bound.
  EXPECT_EQ(Call(owner.get(), u"SetCertObj", {Variant::UInt32(handle)}).hr, S_OK);
  EXPECT_EQ(Call(owner.get(), u"SN").Text(), "1111");

  // The owner loads another certificate: the borrower's is gone, and its
  // handle is refused from now on.
  ASSERT_EQ(Call(owner.get(), u"FromString", {Variant::Text(Base64(MakeCert(second)))}).hr, S_OK);
  EXPECT_EQ(Call(owner.get(), u"SN").Text(), "2222");
  EXPECT_EQ(Call(borrower.get(), u"SN").hr, kUnbound);
  // Once its certificate is gone, the borrower's handle falls back to 0.
  EXPECT_EQ(HandleOf(borrower.get()), 0u);
  ComPtr<IDispatch> late = New(count_, "VELKCertificate");
  EXPECT_EQ(Call(late.get(), u"SetCertObj", {Variant::UInt32(handle)}).hr, kBadArgument);

  // Bound to the second certificate, then its owner goes.
  ASSERT_EQ(Call(borrower.get(), u"SetCertObj", {Variant::UInt32(HandleOf(owner.get()))}).hr, S_OK);
  EXPECT_EQ(Call(borrower.get(), u"SN").Text(), "2222");
  owner.reset();
  EXPECT_EQ(Call(borrower.get(), u"SN").hr, kUnbound);

  // Handle 0 unbinds and is refused.
  ComPtr<IDispatch> again = Loaded(MakeCert(first));
  EXPECT_EQ(Call(again.get(), u"SetCertObj", {Variant::UInt32(0)}).hr, kBadArgument);
  // Unlike the refused handles at 304 and 360, which leave the object as it was, handle 0 drops
  // the certificate this object had loaded.
  EXPECT_EQ(Call(again.get(), u"SN").hr, kUnbound);
}

// A handle binds only in the page session that made it, and once that
// session ends it binds nowhere; a refused handle leaves the object as it was.
TEST_F(CertificateObject, HandlesBelongToTheirPageSession) {
  CertSpec spec;
  spec.serial = 0x3333;
  const std::string text = Base64(MakeCert(spec));
  // The third argument to New is the page session. Handles made here belong to session 1.
  ComPtr<IDispatch> owner = New(count_, "VELKCertificate", 1);
  ASSERT_EQ(Call(owner.get(), u"FromString", {Variant::Text(text)}).hr, S_OK);
  const ULONG handle = HandleOf(owner.get());
  ASSERT_NE(handle, 0u);
  ASSERT_NE(handle, 0xFFFFFFFFu);

  ComPtr<IDispatch> sameSession = New(count_, "VELKCertificate", 1);
  ASSERT_EQ(Call(sameSession.get(), u"SetCertObj", {Variant::UInt32(handle)}).hr, S_OK);
  EXPECT_EQ(Call(sameSession.get(), u"SN").Text(), "3333");

  // Sessions 0 and 2 stand for every session other than 1.
  for (const tessmoor::script::PageSession other : {0u, 2u}) {
    SCOPED_TRACE(other);
    ComPtr<IDispatch> stranger = New(count_, "VELKCertificate", other);
    EXPECT_EQ(Call(stranger.get(), u"SetCertObj", {Variant::UInt32(handle)}).hr, kBadArgument);
    EXPECT_EQ(Call(stranger.get(), u"SN").hr, kUnbound);
    // The other session's own handles still bind there.
    ComPtr<IDispatch> local = New(count_, "VELKCertificate", other);
    ASSERT_EQ(Call(local.get(), u"FromString", {Variant::Text(text)}).hr, S_OK);
    EXPECT_EQ(Call(stranger.get(), u"SetCertObj", {Variant::UInt32(HandleOf(local.get()))}).hr, S_OK);
    EXPECT_EQ(Call(stranger.get(), u"SN").Text(), "3333");
    // The certificate text is the same, but session 2's handle is refused in session 1, and
    // sameSession keeps its earlier binding.
    EXPECT_EQ(Call(sameSession.get(), u"SetCertObj", {Variant::UInt32(HandleOf(local.get()))}).hr, kBadArgument);
    EXPECT_EQ(Call(sameSession.get(), u"SN").Text(), "3333") << "a refused handle changes nothing";
  }

  // The session ends while its objects and their certificate still live:
  // the handle binds nothing, even in the session that made it.
  tessmoor::script::EndSession(1);
  // A new object in session 1 after EndSession cannot bind a handle issued before the end.
  ComPtr<IDispatch> late = New(count_, "VELKCertificate", 1);
  EXPECT_EQ(Call(late.get(), u"SetCertObj", {Variant::UInt32(handle)}).hr, kBadArgument);
  EXPECT_EQ(Call(late.get(), u"SN").hr, kUnbound);
  // A session id used again after its end gets handles that bind once more.
  ComPtr<IDispatch> next = New(count_, "VELKCertificate", 1);
  ASSERT_EQ(Call(next.get(), u"FromString", {Variant::Text(text)}).hr, S_OK);
  EXPECT_EQ(Call(late.get(), u"SetCertObj", {Variant::UInt32(HandleOf(next.get()))}).hr, S_OK);
  EXPECT_EQ(Call(late.get(), u"SN").Text(), "3333");
  // Ends every session this test touched, 0 through 2.
  for (const tessmoor::script::PageSession s : {0u, 1u, 2u}) tessmoor::script::EndSession(s);
}

TEST_F(CertificateObject, ValidityChecksWithTheCallersFlags) {
  CertSpec expired;
  expired.notBefore = Utc(2001, 1, 1, 0, 0);
  expired.notAfter = Utc(2002, 1, 1, 0, 0);
  ComPtr<IDispatch> old = Loaded(MakeCert(expired));
  ComPtr<IDispatch> current = Loaded(MakeCert({}));
  // With flag 1, the certificate valid from 2001 to 2002 answers 0x2, and the default certificate
  // answers 0.
  const Answer oldTime = Call(old.get(), u"IsVaild", {Variant::UInt32(1)});
  EXPECT_EQ(oldTime.hr, S_OK);
  EXPECT_EQ(oldTime.Number(), 0x2u) << "expired";
  const Answer currentTime = Call(current.get(), u"IsVaild", {Variant::UInt32(1)});
  EXPECT_EQ(currentTime.hr, S_OK);
  EXPECT_EQ(currentTime.Number(), 0u);
  // All checks: the issuer is nowhere to be found.
  const Answer all = Call(current.get(), u"ValidType");
  EXPECT_EQ(all.hr, S_OK);
  EXPECT_NE(all.Number(), 0u);
  EXPECT_NE(all.Number(), 64u);
}

// IsRegisted compares issuer and serial number; a page cannot register or
// remove a certificate that did not come from a token.
TEST_F(CertificateObject, PersonalStoreQuestionsAndRegistration) {
  CertSpec mine;
  mine.serial = 0x7777;
  // A copy of mine with only the issuer changed, so the two share a serial.
  CertSpec sameSerialOtherIssuer = mine;
  sameSerialOtherIssuer.issuer = {{"CN", "Someone Else"}};
  ComPtr<IDispatch> cert = Loaded(MakeCert(mine));

  // A certificate with the same serial but another issuer does not count as registered. Issuer and
  // serial must both match.
  AddToPersonalStore(MakeCert(sameSerialOtherIssuer));
  EXPECT_EQ(Call(cert.get(), u"IsRegisted").value->boolVal, VARIANT_FALSE);
  AddToPersonalStore(MakeCert(mine));
  const Answer now = Call(cert.get(), u"IsRegisted");
  EXPECT_EQ(now.hr, S_OK);
  EXPECT_EQ(now.value->boolVal, VARIANT_TRUE);

  EXPECT_EQ(Call(cert.get(), u"UnregistFromIE").hr, kNotSupported);
  EXPECT_EQ(Call(cert.get(), u"RegistToIE").hr, kNotSupported);
  // Both refused calls leave the store holding the two certificates added above.
  EXPECT_EQ(PersonalStoreSize(), 2u);
}

TEST_F(CertificateObject, TheViewGoesThroughThePrompterOrIsCancelled) {
  const Bytes der = MakeCert({});
  ComPtr<IDispatch> cert = Loaded(der);
  // With no prompter bound, the view answers kCancelled, even when no argument is given.
  tessmoor::script::BindScriptPrompter(nullptr);
  EXPECT_EQ(Call(cert.get(), u"OpenViewDialog").hr, kCancelled);

  // One scripted Certificate answer. The transcript records each prompt that was made and whether
  // it was expected.
  auto prompter = std::make_shared<tessmoor::app::ScriptedPrompter>(
      std::vector{tessmoor::app::ScriptedAnswer::Certificate()});
  tessmoor::script::BindScriptPrompter(prompter);
  EXPECT_EQ(Call(cert.get(), u"OpenViewDialog", {Variant::UInt32(0)}).hr, S_OK);
  // The prompter is unbound before the checks, so it does not stay bound after this test.
  tessmoor::script::BindScriptPrompter(nullptr);
  const auto transcript = prompter->Transcript();
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].kind, tessmoor::app::PromptKind::Certificate);
  EXPECT_FALSE(transcript[0].unexpected);
  ASSERT_TRUE(transcript[0].certificate);
  uint32_t size = 0;
  // The certificate handed to the prompter must be byte for byte the DER that was loaded.
  const uint8_t* shown = velk_cert_encoded(transcript[0].certificate->get_CertContext(), &size);
  EXPECT_EQ(Bytes(shown, shown + size), der);
}

}  // namespace
