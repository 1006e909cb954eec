// CStringConvert: wide (UTF-16) text to and from bytes of a chosen
// encoding, and bytes to and from hexadecimal and Base64 text. Results are
// owned containers; a text argument whose data pointer is null counts as a
// null text, one of length 0 as an empty text.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_STRING_CONVERT_H
#define TESSMOOR_FOUNDATION_SUPPORT_STRING_CONVERT_H

#include "foundation/support/result_codes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor {

// The "charset" codes of the scripting methods.
enum TextEncoding : uint32_t {
  TEXT_ENCODING_ANSI = 1,
  TEXT_ENCODING_UNICODE = 2,
  TEXT_ENCODING_UTF8 = 3,
};

class CStringConvert {
 public:
  // Wide text to bytes, without terminator; KMR_BAD_ARGUMENT for an empty text.
  static KeyManagerResult StringToBinaryInANSI(std::u16string_view text, std::vector<uint8_t>& out);
  static KeyManagerResult StringToBinaryInUnicode(std::u16string_view text, std::vector<uint8_t>& out);
  static KeyManagerResult StringToBinaryInUTF8(std::u16string_view text, std::vector<uint8_t>& out);

  // Bytes to wide text; KMR_BAD_ARGUMENT for no bytes.
  static KeyManagerResult BinaryToStringInANSI(std::span<const uint8_t> bytes, std::u16string& out);
  // The bytes as UTF-16LE; an odd count leaves the high byte of the last
  // character zero.
  static KeyManagerResult BinaryToStringInUnicode(std::span<const uint8_t> bytes, std::u16string& out);
  static KeyManagerResult BinaryToStringInUTF8(std::span<const uint8_t> bytes, std::u16string& out);

  // Two upper-case hexadecimal digits per byte.
  static KeyManagerResult BinaryToHexString(std::span<const uint8_t> bytes, std::u16string& out);

  // Base64 text of the bytes; KMR_BAD_ARGUMENT for no bytes,
  // KMR_CONVERSION_FAILED when nothing could be encoded.
  static KeyManagerResult BinaryToBase64String(std::span<const uint8_t> bytes, std::u16string& out);
  // KMR_BAD_ARGUMENT for a null text, KMR_CONVERSION_FAILED for an empty
  // one, a text that is not Base64 or one that decodes to nothing (out is
  // then empty).
  static KeyManagerResult Base64StringToBinary(std::u16string_view text, std::vector<uint8_t>& out);

  // Character counts, not results. Without a buffer (empty span)
  // BinaryToBase64 gives the length of the text without its terminator;
  // with one it writes the terminated text and gives its length, or 0 when
  // the buffer cannot hold it (or there are no bytes).
  static size_t BinaryToBase64(std::span<const uint8_t> bytes, std::span<char16_t> buffer);
  // Without a buffer the text's length (an upper bound of the bytes); with
  // one the number of bytes decoded, or 0 when they do not fit or the text
  // is not Base64.
  static size_t Base64ToBinary(std::u16string_view text, std::span<uint8_t> buffer);
};

}  // namespace tessmoor

#endif
