// Identity numbers of a certificate.
#include "app/script/identity_numbers.h"

#include <algorithm>
#include <optional>

#include "foundation/support/trace.h"

namespace tessmoor::script {

namespace {

// Extension OIDs that carry an identity number directly; IdentityNumberOf tries these before any
// subject attribute.
constexpr const char* kPersonalId = "1.2.156.10260.4.1.1";
constexpr const char* kSocialSecurity = "1.2.156.10260.4.1.2";
constexpr const char* kBusinessRegistration = "1.2.156.10260.4.1.3";
constexpr const char* kOrganisationCode = "1.2.156.10260.4.1.4";
constexpr const char* kTaxCode = "1.2.156.10260.4.1.5";
constexpr const char* kUnifiedCreditCode = "1.2.156.190447.5";
constexpr const char* kIdentityAttribute = "2.5.4.1";
// A name that NameAttributeKey maps to the subject attribute OID.2.5.4.20.
constexpr const char* kPhoneAttribute = "Phone";

// Only a non-empty text extension counts; a missing extension or one of another kind gives
// nullopt.
std::optional<std::u16string> ExtensionText(CX509Certificate& cert, const char* oid) {
  ExtensionValue value;
  if (cert.get_ExtensionByOid(oid, value) != KMR_SUCCESS || value.kind != ExtensionValue::Kind::Text ||
      value.text.empty()) {
    return std::nullopt;
  }
  return value.text;
}

std::optional<std::u16string> SubjectAttribute(CX509Certificate& cert, const char* name) {
  const std::string key = NameAttributeKey(name);
  uint32_t length = 0;
  // Two-call pattern: the first call asks for the length, and the second fills a buffer one unit
  // longer. The text is then cut at its first null, so an attribute that comes back blank gives
  // nullopt.
  if (cert.get_SubjectName(key.c_str(), nullptr, &length) != KMR_SUCCESS || length == 0) return std::nullopt;
  std::u16string text(length + 1, u'\0');
  if (cert.get_SubjectName(key.c_str(), text.data(), &length) != KMR_SUCCESS) return std::nullopt;
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string NameAttributeKey(std::string_view node) {
  const bool dotted = !node.empty() && std::all_of(node.begin(), node.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.';
  });
  if (dotted) return "OID." + std::string(node);
  if (node == kPhoneAttribute) return "OID.2.5.4.20";
  return std::string(node);
}

uint32_t CertificateType(CX509Certificate& cert) {
  if (ExtensionText(cert, kPersonalId)) return 1;
  const std::optional<std::u16string> id = SubjectAttribute(cert, kIdentityAttribute);
  if (!id) return 0;
  if (id->size() == 18) return 0;
  if (id->size() == 15) return 1;
  return 2;
}

std::u16string IdentityNumberOf(CX509Certificate& cert, IdentityNumber which) {
  static constexpr const char* kTag = "CVELKCertificate::IdentityNumber";
  struct Row {
    IdentityNumber which;
    const char* oid;
  };
  static constexpr Row kRows[] = {
      {IdentityNumber::IDCardNo, kPersonalId},         {IdentityNumber::SSNo, kSocialSecurity},
      {IdentityNumber::BrNo, kBusinessRegistration},   {IdentityNumber::OrgCode, kOrganisationCode},
      {IdentityNumber::TaxCode, kTaxCode},             {IdentityNumber::USCCode, kUnifiedCreditCode},
  };
  // An extension for the requested number takes precedence; the subject-attribute rules below
  // apply only when it is absent or empty.
  for (const Row& row : kRows) {
    if (row.which != which) continue;
    if (std::optional<std::u16string> text = ExtensionText(cert, row.oid)) return *text;
  }
  const auto attribute = [&cert](const char* name) { return SubjectAttribute(cert, name).value_or(u""); };
  switch (which) {
    case IdentityNumber::IDCardNo:
      if (CertificateType(cert) == 2) {
        KM_TRACE(kTag, "This is an enterprise certificate!");
        return {};
      }
      return attribute(kIdentityAttribute);
    case IdentityNumber::SSNo: {
      if (CertificateType(cert) == 1) {
        KM_TRACE(kTag, "This is a persaonl certificate!");
        return {};
      }
      std::u16string id = attribute(kIdentityAttribute);
      // Only ids shorter than 9 units are returned: an 8-unit id comes back as is, while an
      // 18-unit one gives an empty string.
      if (id.size() < 9) return id;
      KM_TRACE(kTag, "Has no socail security code!");
      return {};
    }
    case IdentityNumber::BrNo: {
      if (CertificateType(cert) == 1) return {};
      // Reads the Phone attribute and keeps it only when it is exactly 15 units long.
      std::u16string phone = attribute(kPhoneAttribute);
      if (phone.size() == 15) return phone;
      KM_TRACE(kTag, "Has no registed code!");
      return {};
    }
    case IdentityNumber::OrgCode: {
      if (CertificateType(cert) == 1) return {};
      std::u16string id = attribute(kIdentityAttribute);
      // A 9-unit id gets a hyphen before its last unit, so 123456789 becomes 12345678-9; a 10-unit
      // id is returned unchanged.
      if (id.size() == 9) return id.insert(8, u"-");
      if (id.size() == 10) return id;
      KM_TRACE(kTag, "Has no organization code!");
      return {};
    }
    case IdentityNumber::TaxCode:
      return {};
    case IdentityNumber::USCCode: {
      std::u16string id = attribute(kIdentityAttribute);
      // Any id of 18 units or more is returned, with no certificate-type check.
      return id.size() >= 18 ? id : std::u16string();
    }
  }
  // Reached only for a value outside the enumerators handled above.
  return {};
}

}  // namespace tessmoor::script
