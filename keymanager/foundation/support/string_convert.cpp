/*
 * Converts UTF-16 text to and from ANSI, UTF-16LE and UTF-8 bytes, and bytes to hexadecimal and
 * Base64 text. The ANSI and UTF-8 paths share ToBytes and ToWide, which pass the text to the
 * code-page converters and turn a failed conversion into KMR_CONVERSION_FAILED. The UTF-16LE and
 * hexadecimal paths split or join the bytes themselves. Each Base64 direction calls its
 * size-counting method twice: first with an empty span to learn a size, then with a buffer of that
 * size.
 */
#include "foundation/support/string_convert.h"

#include "foundation/support/base64.h"
#include "foundation/support/code_page.h"

#include <cstring>

namespace tessmoor {
namespace {

KeyManagerResult ToBytes(std::u16string_view text, CodePage cp, std::vector<uint8_t>& out) {
  // An empty text is refused before conversion, so success always comes with at least one input
  // character.
  if (text.empty()) return KMR_BAD_ARGUMENT;
  std::optional<std::string> bytes = WideToCodePage(text, cp);
  if (!bytes) return KMR_CONVERSION_FAILED;
  out.assign(bytes->begin(), bytes->end());
  return KMR_SUCCESS;
}

KeyManagerResult ToWide(std::span<const uint8_t> bytes, CodePage cp, std::u16string& out) {
  if (bytes.empty()) return KMR_BAD_ARGUMENT;
  std::optional<std::u16string> text =
      CodePageToWide(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), cp);
  if (!text) return KMR_CONVERSION_FAILED;
  out = std::move(*text);
  return KMR_SUCCESS;
}

}  // namespace

KeyManagerResult CStringConvert::StringToBinaryInANSI(std::u16string_view text, std::vector<uint8_t>& out) {
  return ToBytes(text, CodePage::Ansi, out);
}

KeyManagerResult CStringConvert::StringToBinaryInUnicode(std::u16string_view text, std::vector<uint8_t>& out) {
  if (text.empty()) return KMR_BAD_ARGUMENT;
  out.clear();
  out.reserve(text.size() * 2);
  for (const char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return KMR_SUCCESS;
}

KeyManagerResult CStringConvert::StringToBinaryInUTF8(std::u16string_view text, std::vector<uint8_t>& out) {
  return ToBytes(text, CodePage::Utf8, out);
}

KeyManagerResult CStringConvert::BinaryToStringInANSI(std::span<const uint8_t> bytes, std::u16string& out) {
  return ToWide(bytes, CodePage::Ansi, out);
}

KeyManagerResult CStringConvert::BinaryToStringInUnicode(std::span<const uint8_t> bytes, std::u16string& out) {
  if (bytes.empty()) return KMR_BAD_ARGUMENT;
  // (size + 1) / 2 rounds up, so 3 bytes give 2 characters. Even-index bytes fill the low half and
  // odd-index bytes the high half, so {0x41, 0x00, 0x42} becomes u"AB".
  out.assign((bytes.size() + 1) / 2, u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[i / 2] = static_cast<char16_t>(out[i / 2] | (bytes[i] << (i % 2 ? 8 : 0)));
  }
  return KMR_SUCCESS;
}

KeyManagerResult CStringConvert::BinaryToStringInUTF8(std::span<const uint8_t> bytes, std::u16string& out) {
  return ToWide(bytes, CodePage::Utf8, out);
}

KeyManagerResult CStringConvert::BinaryToHexString(std::span<const uint8_t> bytes, std::u16string& out) {
  if (bytes.empty()) return KMR_BAD_ARGUMENT;
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  out.clear();
  out.reserve(bytes.size() * 2);
  for (const uint8_t b : bytes) {
    // High nibble first: 0xA7 gives "A7".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return KMR_SUCCESS;
}

KeyManagerResult CStringConvert::BinaryToBase64String(std::span<const uint8_t> bytes, std::u16string& out) {
  if (bytes.empty()) return KMR_BAD_ARGUMENT;
  // An empty span has a null data pointer, so this first call returns only the encoded length. The
  // extra character leaves room for the terminator that the second call writes.
  std::u16string text(BinaryToBase64(bytes, {}) + 1, u'\0');
  const size_t written = BinaryToBase64(bytes, text);
  if (written == 0) return KMR_CONVERSION_FAILED;
  // Drops the terminator so that out holds only the Base64 characters.
  text.resize(written);
  out = std::move(text);
  return KMR_SUCCESS;
}

KeyManagerResult CStringConvert::Base64StringToBinary(std::u16string_view text, std::vector<uint8_t>& out) {
  // A null text is a bad argument and leaves out alone. An empty but non-null text empties out and
  // fails as a conversion.
  if (text.data() == nullptr) return KMR_BAD_ARGUMENT;
  out.clear();
  if (text.empty()) return KMR_CONVERSION_FAILED;
  std::vector<uint8_t> bytes(Base64ToBinary(text, {}));
  const size_t decoded = Base64ToBinary(text, bytes);
  if (decoded == 0) return KMR_CONVERSION_FAILED;
  bytes.resize(decoded);
  out = std::move(bytes);
  return KMR_SUCCESS;
}

size_t CStringConvert::BinaryToBase64(std::span<const uint8_t> bytes, std::span<char16_t> buffer) {
  if (bytes.empty()) return 0;
  if (buffer.data() == nullptr) return Base64EncodedLength(bytes.size());
  const std::string narrow = Base64Encode(bytes);
  // The alphabet is ASCII, the same in every code page the locale can have.
  if (buffer.size() < narrow.size() + 1) return 0;
  for (size_t i = 0; i < narrow.size(); ++i) buffer[i] = static_cast<char16_t>(narrow[i]);
  buffer[narrow.size()] = u'\0';
  return narrow.size();
}

size_t CStringConvert::Base64ToBinary(std::u16string_view text, std::span<uint8_t> buffer) {
  if (text.data() == nullptr) return 0;
  if (buffer.data() == nullptr) return text.size();
  const std::optional<std::string> narrow = WideToCodePage(text, CodePage::Ansi);
  if (!narrow) return 0;
  const std::optional<std::vector<uint8_t>> bytes = Base64Decode(*narrow);
  // A text that does not decode and a buffer too small both give 0, so callers cannot tell the two
  // cases apart.
  if (!bytes || bytes->size() > buffer.size()) return 0;
  std::memcpy(buffer.data(), bytes->data(), bytes->size());
  return bytes->size();
}

}  // namespace tessmoor
