/*
 * Formats X509 distinguished names as UTF-16 text and finds one attribute by its short name. Each
 * entry's type is turned into dotted OID text and looked up in a fixed table, giving a short name
 * or "OID.<dotted>". Its value is converted to UTF-8 and then to UTF-16, or written as '#' and hex
 * when it is not a string type. NameToString and FindNameAttribute use the same naming, so a name
 * that appears in the displayed text is also one that lookup matches.
 */
#include "foundation/certificate/x509_names.h"

#include "foundation/support/code_page.h"

#include <openssl/objects.h>

#include <array>

namespace tessmoor {
namespace {

struct ShortName {
  const char* oid;
  const char* name;
};

// Matched by exact comparison with the dotted text, so order does not matter: each OID appears
// once.
constexpr std::array<ShortName, 14> kShortNames = {{
    {"2.5.4.3", "CN"},
    {"2.5.4.7", "L"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"1.2.840.113549.1.9.1", "E"},
    {"2.5.4.6", "C"},
    {"2.5.4.8", "S"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.12", "T"},
    {"2.5.4.42", "G"},
    {"2.5.4.43", "I"},
    {"2.5.4.4", "SN"},
    {"0.9.2342.19200300.100.1.25", "DC"},
    {"2.5.4.5", "SERIALNUMBER"},
}};

// Passing 1 to OBJ_obj2txt gives the numeric form, and it returns the full length without the
// terminator. A result of 128 or more means the buffer was cut short, so a second call fills a
// string of the right size. For example, a result of 140 allocates 141 bytes and then trims back
// to 140.
std::string OidText(const ASN1_OBJECT* obj) {
  char buffer[128];
  const int length = OBJ_obj2txt(buffer, sizeof buffer, obj, 1);
  // An empty result makes AttributeName return just "OID.".
  if (length <= 0) return {};
  if (static_cast<size_t>(length) < sizeof buffer) return buffer;
  std::string text(static_cast<size_t>(length) + 1, '\0');
  OBJ_obj2txt(text.data(), length + 1, obj, 1);
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string AttributeName(const ASN1_OBJECT* obj) {
  const std::string oid = OidText(obj);
  for (const ShortName& s : kShortNames) {
    if (oid == s.oid) return s.name;
  }
  return "OID." + oid;
}

// A negative result means the type cannot be converted. The UTF-8 buffer is freed on the success
// path, and a failed UTF-16 conversion gives empty text. Bytes 0A FF come out as "#0AFF".
std::u16string ValueText(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length >= 0) {
    std::u16string text =
        CodePageToWide(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)), CodePage::Utf8)
            .value_or(u"");
    OPENSSL_free(utf8);
    return text;
  }
  // Not a string type: its bytes in hexadecimal.
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string out(1, u'#');
  const unsigned char* bytes = ASN1_STRING_get0_data(value);
  for (int i = 0; i < ASN1_STRING_length(value); ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace

std::u16string NameToString(const X509_NAME* name) {
  std::u16string out;
  // Entries with the same set index belong to one multi-valued relative name. Set indexes 0, 1, 1
  // give "CN=a, O=b + OU=c".
  int lastSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) out += set == lastSet ? u" + " : u", ";
    lastSet = set;
    out += Ascii(AttributeName(X509_NAME_ENTRY_get_object(entry)));
    out += u'=';
    out += ValueText(X509_NAME_ENTRY_get_data(entry));
  }
  return out;
}

std::optional<std::u16string> FindNameAttribute(const X509_NAME* name, std::string_view attribute) {
  // The length test runs before the trailing "=" is removed. Matching is exact and case-sensitive
  // against the short name or the "OID.<dotted>" form, and the first entry in encoded order wins.
  if (attribute.size() >= 31) return std::nullopt;
  if (!attribute.empty() && attribute.back() == '=') attribute.remove_suffix(1);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (AttributeName(X509_NAME_ENTRY_get_object(entry)) == attribute) {
      return ValueText(X509_NAME_ENTRY_get_data(entry));
    }
  }
  return std::nullopt;
}

}  // namespace tessmoor
