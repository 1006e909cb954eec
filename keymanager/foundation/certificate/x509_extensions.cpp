// Extension values:
//   2.5.29.19 (else 2.5.29.10)  "Subject Type=CA; " / "Subject Type=End Entity; " /
//                               "Subject Type=Unknown; " then "Path Length Constraint=%d" or "=None"
//   2.5.29.15   number: first key-usage byte, plus 0x100 for decipher only
//   2.5.29.37   number: one bit per server auth ... OCSP signing (1.3.6.1.5.5.7.3.1 to .9)
//   2.5.29.35   "KeyID=" then each key-identifier byte as "%x "
//   2.5.29.14   each key-identifier byte as "%x "
//   2.5.29.31   "[n]" then each name of each point (URL, directory name, else "unknown") and " "
//   1.3.6.1.5.5.7.1.1  "[n]Authority Info Access: \r\n" then per entry the method and location
//   2.16.840.1.113730.1.1  number: first certificate-type byte
//   any other   the raw value bytes up to the first zero byte
#include "foundation/certificate/x509_extensions.h"

#include "foundation/certificate/x509_names.h"
#include "foundation/support/code_page.h"
#include "foundation/support/trace.h"

#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tessmoor {
namespace {

// Traces from this file carry the tag of the certificate method that calls in.
constexpr const char* kTag = "CX509Certificate::get_ExtensionByOid";

// Widens each byte unchanged, so it only suits ASCII text.
std::u16string Ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::u16string FromUtf8(std::string_view text) { return CodePageToWide(text, CodePage::Utf8).value_or(u""); }

// Lower-case hex without zero padding, each byte followed by a space: 0x0A 0xFF give u"a ff ". The
// 8-byte buffer holds the longest piece, "ff " and its terminator.
std::u16string HexBytes(const ASN1_OCTET_STRING* bytes) {
  std::u16string out;
  char buffer[8];
  for (int i = 0; i < ASN1_STRING_length(bytes); ++i) {
    std::snprintf(buffer, sizeof buffer, "%x ", ASN1_STRING_get0_data(bytes)[i]);
    out += Ascii(buffer);
  }
  return out;
}

// Dotted numeric OID text, empty on error or when longer than the buffer.
std::string OidText(const ASN1_OBJECT* obj) {
  char buffer[128];
  const int length = OBJ_obj2txt(buffer, sizeof buffer, obj, 1);
  return length > 0 && static_cast<size_t>(length) < sizeof buffer ? buffer : "";
}

// ASCII case folding; the lengths must match first.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first extension whose OID text matches wins; any later duplicate is never seen.
const X509_EXTENSION* FindExtension(X509* cert, std::string_view oid) {
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    const X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (EqualsNoCase(OidText(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext))), oid)) return ext;
  }
  return nullptr;
}

// For example, present with value 0 gives "Path Length Constraint=0", and absent gives "Path
// Length Constraint=None".
std::u16string PathLength(bool present, long value) {
  if (!present) return u"Path Length Constraint=None";
  return Ascii("Path Length Constraint=" + std::to_string(value));
}

// 2.5.29.19.
bool BasicConstraints(const X509_EXTENSION* ext, ExtensionValue& out) {
  // A CA with pathlen 2 yields "Subject Type=CA; Path Length Constraint=2". A decoding failure
  // returns false before out is touched.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext)));
  if (bc == nullptr) return false;
  out.kind = ExtensionValue::Kind::Text;
  out.text = bc->ca ? u"Subject Type=CA; " : u"Subject Type=End Entity; ";
  out.text += PathLength(bc->pathlen != nullptr, bc->pathlen != nullptr ? ASN1_INTEGER_get(bc->pathlen) : 0);
  BASIC_CONSTRAINTS_free(bc);
  return true;
}

// Reads one DER element header; false when it does not fit.
bool ReadElement(const unsigned char*& p, const unsigned char* end, int& tag, long& length) {
  int xclass = 0;
  const long left = static_cast<long>(end - p);
  const int rc = ASN1_get_object(&p, &length, &tag, &xclass, left);
  return (rc & 0x80) == 0 && length <= static_cast<long>(end - p);
}

// 2.5.29.10, the older basic constraints: SEQUENCE { subjectType BIT
// STRING, pathLenConstraint INTEGER OPTIONAL, ... }.
bool OldBasicConstraints(const X509_EXTENSION* ext, ExtensionValue& out) {
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
  const unsigned char* p = ASN1_STRING_get0_data(value);
  const unsigned char* end = p + ASN1_STRING_length(value);
  int tag = 0;
  long length = 0;
  if (!ReadElement(p, end, tag, length) || tag != V_ASN1_SEQUENCE) return false;
  // Later elements are read only within the sequence's content.
  end = p + length;
  if (!ReadElement(p, end, tag, length) || tag != V_ASN1_BIT_STRING || length < 1) return false;
  // The first content byte of a bit string counts unused bits, so the type flags are in the second
  // byte; a one-byte bit string has no flags and reads as Unknown.
  const unsigned char type = length >= 2 ? p[1] : 0;
  p += length;
  out.text = (type & 0x80) ? u"Subject Type=CA; " : (type & 0x40) ? u"Subject Type=End Entity; " : u"Subject Type=Unknown; ";
  bool hasPath = false;
  long path = 0;
  // The optional integer is read twice: first its header, to check the tag, then the whole element
  // again from before with d2i, to get its value.
  const unsigned char* before = p;
  if (p < end && ReadElement(p, end, tag, length) && tag == V_ASN1_INTEGER) {
    const unsigned char* q = before;
    ASN1_INTEGER* value2 = d2i_ASN1_INTEGER(nullptr, &q, static_cast<long>(end - before));
    // A bad integer fails the whole decode, even though the subject type has already been written
    // to out.text.
    if (value2 == nullptr) return false;
    path = ASN1_INTEGER_get(value2);
    ASN1_INTEGER_free(value2);
    hasPath = true;
  }
  out.text += PathLength(hasPath, path);
  out.kind = ExtensionValue::Kind::Text;
  return true;
}

// The first byte of the decoded bit string, taken as a number; for key usage, the top bit of the
// second byte adds 0x100, so bytes 0xA0 0x80 give 0x1A0.
bool FirstBytesNumber(const X509_EXTENSION* ext, bool keyUsage, ExtensionValue& out) {
  auto* bits = static_cast<ASN1_BIT_STRING*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext)));
  if (bits == nullptr) return false;
  const int length = ASN1_STRING_length(bits);
  const unsigned char* data = ASN1_STRING_get0_data(bits);
  uint32_t number = length > 0 ? data[0] : 0;
  if (keyUsage && length > 1 && (data[1] & 0x80) != 0) number += 0x100;
  ASN1_BIT_STRING_free(bits);
  out.kind = ExtensionValue::Kind::Number;
  out.number = number;
  return true;
}

bool ExtendedKeyUsage(const X509_EXTENSION* ext, ExtensionValue& out) {
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext)));
  if (usages == nullptr) return false;
  uint32_t number = 0;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
    const std::string oid = OidText(sk_ASN1_OBJECT_value(usages, i));
    static constexpr std::string_view kPrefix = "1.3.6.1.5.5.7.3.";
    int arc = 0;
    // Only single-digit last arcs under the prefix count: "...3.2" sets bit 0x2 and "...3.9" sets
    // bit 0x100. "...3.10" or any other OID sets nothing and is traced.
    if (oid.size() == kPrefix.size() + 1 && oid.starts_with(kPrefix)) arc = oid.back() - '0';
    if (arc >= 1 && arc <= 9) {
      number |= 1u << (arc - 1);
    } else {
      KM_TRACE(kTag, "There are unkown enhance key usage: %s", oid.c_str());
    }
  }
  sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
  out.kind = ExtensionValue::Kind::Number;
  out.number = number;
  return true;
}

bool AuthorityKeyId(const X509_EXTENSION* ext, ExtensionValue& out) {
  auto* akid = static_cast<AUTHORITY_KEYID*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext)));
  if (akid == nullptr) return false;
  out.kind = ExtensionValue::Kind::Text;
  out.text = u"KeyID=";
  // The "KeyID=" prefix stays even when no key identifier is present.
  if (akid->keyid != nullptr) out.text += HexBytes(akid->keyid);
  AUTHORITY_KEYID_free(akid);
  return true;
}

bool SubjectKeyId(const X509_EXTENSION* ext, ExtensionValue& out) {
  auto* skid = static_cast<ASN1_OCTET_STRING*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext)));
  if (skid == nullptr) return false;
  out.kind = ExtensionValue::Kind::Text;
  out.text = HexBytes(skid);
  ASN1_OCTET_STRING_free(skid);
  return true;
}

std::u16string GeneralNameText(const GENERAL_NAME* name) {
  // URIs are converted from UTF-8 and directory names go through NameToString; any other name type
  // is shown as "unknown".
  if (name->type == GEN_URI) {
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    return FromUtf8(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                     static_cast<size_t>(ASN1_STRING_length(uri))));
  }
  if (name->type == GEN_DIRNAME) return NameToString(name->d.directoryName);
  return u"unknown";
}

bool DistributionPoints(const X509_EXTENSION* ext, ExtensionValue& out) {
  auto* points = static_cast<STACK_OF(DIST_POINT)*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext)));
  if (points == nullptr) return false;
  out.kind = ExtensionValue::Kind::Text;
  // The count includes any points skipped below.
  out.text = Ascii("[" + std::to_string(sk_DIST_POINT_num(points)) + "]");
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
    // Only points given as a full name list are written; a missing point name, or one relative to
    // the issuer, is skipped.
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      out.text += GeneralNameText(sk_GENERAL_NAME_value(names, j)) + u" ";
    }
  }
  sk_DIST_POINT_pop_free(points, DIST_POINT_free);
  return true;
}

bool AuthorityInfoAccess(const X509_EXTENSION* ext, ExtensionValue& out) {
  auto* entries = static_cast<AUTHORITY_INFO_ACCESS*>(X509V3_EXT_d2i(const_cast<X509_EXTENSION*>(ext)));
  if (entries == nullptr) return false;
  out.kind = ExtensionValue::Kind::Text;
  // Entries follow one another with no separator after each location.
  out.text = Ascii("[" + std::to_string(sk_ACCESS_DESCRIPTION_num(entries)) + "]Authority Info Access: \r\n");
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(entries); ++i) {
    const ACCESS_DESCRIPTION* entry = sk_ACCESS_DESCRIPTION_value(entries, i);
    out.text += u"Access Method=证书颁发机构颁发者 (" + Ascii(OidText(entry->method)) + u"), \r\n";
    out.text += GeneralNameText(entry->location);
  }
  AUTHORITY_INFO_ACCESS_free(entries);
  return true;
}

// Uses the extension's raw value bytes, cut at the first zero byte and read through the ANSI code
// page. A value that cannot be converted gives empty text, but the call still succeeds.
bool RawText(const X509_EXTENSION* ext, ExtensionValue& out) {
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ext));
  const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
  const size_t length = static_cast<size_t>(ASN1_STRING_length(value));
  if (length == 0) KM_TRACE(kTag, "The extension value length is 0!");
  const std::string_view text(bytes, std::find(bytes, bytes + length, '\0') - bytes);
  out.kind = ExtensionValue::Kind::Text;
  out.text = CodePageToWide(text, CodePage::Ansi).value_or(u"");
  return true;
}

}  // namespace

// Finds the extension by case-insensitive OID text, decodes it according to its own OID, and
// writes out only on success, returning 0 in that case.
uint32_t DecodeExtensionByOid(X509* cert, std::string_view oid, ExtensionValue& out) {
  const X509_EXTENSION* ext = FindExtension(cert, oid);
  const bool basic = EqualsNoCase(oid, "2.5.29.19");
  if (ext == nullptr && basic) ext = FindExtension(cert, "2.5.29.10");
  if (ext == nullptr) {
    KM_TRACE_ERROR(kTag, "CertFindExtension() failed! ulRes = 0x%x", kCryptENotFound);
    return kCryptENotFound;
  }
  const std::string extOid = OidText(X509_EXTENSION_get_object(const_cast<X509_EXTENSION*>(ext)));
  ExtensionValue value;
  bool ok = false;
  if (extOid == "2.5.29.19") {
    ok = BasicConstraints(ext, value);
  } else if (extOid == "2.5.29.10" && basic) {
    ok = OldBasicConstraints(ext, value);
  } else if (extOid == "2.5.29.15") {
    ok = FirstBytesNumber(ext, true, value);
  } else if (extOid == "2.5.29.37") {
    ok = ExtendedKeyUsage(ext, value);
  } else if (extOid == "2.5.29.35") {
    ok = AuthorityKeyId(ext, value);
  } else if (extOid == "2.5.29.14") {
    ok = SubjectKeyId(ext, value);
  } else if (extOid == "2.5.29.31") {
    ok = DistributionPoints(ext, value);
  } else if (extOid == "1.3.6.1.5.5.7.1.1") {
    ok = AuthorityInfoAccess(ext, value);
  } else if (extOid == "2.16.840.1.113730.1.1") {
    ok = FirstBytesNumber(ext, false, value);
  } else {
    ok = RawText(ext, value);
  }
  // Any decoder failure is reported as a bad tag, and out keeps its previous contents.
  if (!ok) {
    KM_TRACE_ERROR(kTag, "CryptDecodeObject() failed! ulRes = 0x%x", kCryptEAsn1BadTag);
    return kCryptEAsn1BadTag;
  }
  out = std::move(value);
  return 0;
}

}  // namespace tessmoor
