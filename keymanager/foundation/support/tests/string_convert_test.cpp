/*
 * Tests CStringConvert's Base64, UTF-16LE, UTF-8, ANSI and hex conversions, in both directions
 * where they exist. The String forms return a result code and fill a container. The span forms
 * return a count, where an empty buffer asks for the size and 0 means refused. The Bytes and Wide
 * helpers copy narrow test text unit for unit, so the expected values are written as plain
 * literals.
 */
#include "foundation/support/string_convert.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessmoor {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// Each narrow char becomes one UTF-16 unit, which keeps its meaning for the ASCII text given here.
std::u16string Wide(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// RFC 4648, section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},  {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    std::u16string text;
    ASSERT_EQ(CStringConvert::BinaryToBase64String(Bytes(plain), text), KMR_SUCCESS);
    EXPECT_EQ(text, Wide(encoded));
    std::vector<uint8_t> back;
    ASSERT_EQ(CStringConvert::Base64StringToBinary(Wide(encoded), back), KMR_SUCCESS);
    EXPECT_EQ(back, Bytes(plain));
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<uint8_t> all(256);
  // The bytes run from 255 down to 0, so every byte value appears in some prefix.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(255 - i);
  // The lengths are 1, 38, 75, 112, 149, 186 and 223. Their remainders mod 3 are 1, 2 and 0, so
  // every padding case is tried.
  for (size_t n = 1; n <= all.size(); n += 37) {
    const std::span<const uint8_t> part(all.data(), n);
    std::u16string text;
    ASSERT_EQ(CStringConvert::BinaryToBase64String(part, text), KMR_SUCCESS);
    // Four characters per started group of three bytes: n = 38 gives 40 / 3 = 13 groups, or 52
    // characters.
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    std::vector<uint8_t> back;
    ASSERT_EQ(CStringConvert::Base64StringToBinary(text, back), KMR_SUCCESS);
    EXPECT_EQ(back, std::vector<uint8_t>(part.begin(), part.end()));
  }
}

// The size query covers the whole text for every length, one byte included.
TEST(Base64, SizingFitsEveryLength) {
  for (size_t n = 1; n <= 10; ++n) {
    const std::vector<uint8_t> bytes(n, 0xAB);
    // An empty output span asks only for the size, which excludes the terminator.
    const size_t needed = CStringConvert::BinaryToBase64(bytes, {});
    EXPECT_EQ(needed, (n + 2) / 3 * 4);
    // One extra slot for the terminator, prefilled with '#' so the NUL written there is visible.
    std::u16string buffer(needed + 1, u'#');
    EXPECT_EQ(CStringConvert::BinaryToBase64(bytes, buffer), needed);
    EXPECT_EQ(buffer[needed], u'\0');
    // One character short of the terminator: refused, not overrun.
    std::u16string tight(needed, u'#');
    EXPECT_EQ(CStringConvert::BinaryToBase64(bytes, tight), 0u);
  }
}

// Blanks and line ends are skipped; any other foreign character fails the
// whole text rather than giving what came before it.
TEST(Base64, DecodingSkipsBlanksAndRefusesForeignCharacters) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  };
  const Case cases[] = {
      {"Zm9v\nYmFy", "foobar"},
      {"Zm9v\r\nYmFy\r\n", "foobar"},  // CR LF line ends
      {"Zm9v YmFy", "foobar"},
      {" Zm9v\tYm Fy\t", "foobar"},
      {"Zm9vYg==\r\n", "foob"},
      {"Zm9vYmE", "fooba"},              // padding may be left out
      {"Zm9v.YmFy", std::nullopt},
      {"Zm9v-YmFy", std::nullopt},       // URL-safe alphabet is not this one
      {"Zm9v\vYmFy", std::nullopt},
      {std::string_view("Zm9v\0YmFy", 9), std::nullopt},
      {"Zm9vYg==Zm9v", std::nullopt},    // text after the padding
      {"Zm9vY", std::nullopt},           // a single leftover character
      {"Zm9v=", std::nullopt},
      {"Zm9vY===", std::nullopt},
  };
  for (const Case& c : cases) {
    // Prefilled with 7 so the checks show that success replaces the contents and failure empties
    // the vector.
    std::vector<uint8_t> out = {7};
    const KeyManagerResult rc = CStringConvert::Base64StringToBinary(Wide(c.text), out);
    if (c.bytes) {
      ASSERT_EQ(rc, KMR_SUCCESS) << c.text;
      EXPECT_EQ(out, Bytes(*c.bytes)) << c.text;
    } else {
      EXPECT_EQ(rc, KMR_CONVERSION_FAILED) << c.text;
      EXPECT_TRUE(out.empty()) << c.text;
      std::vector<uint8_t> buffer(16);
      // The span form refuses the same texts and reports 0 bytes.
      EXPECT_EQ(CStringConvert::Base64ToBinary(Wide(c.text), buffer), 0u) << c.text;
    }
  }
}

TEST(Base64, Failures) {
  std::u16string text = u"unchanged";
  // Empty input is a bad argument, and the output text is left as it was.
  EXPECT_EQ(CStringConvert::BinaryToBase64String({}, text), KMR_BAD_ARGUMENT);
  EXPECT_EQ(text, u"unchanged");

  std::vector<uint8_t> out = {1, 2};
  // A default view with no data is a bad argument, while an empty literal is treated as a failed
  // conversion that clears the output.
  EXPECT_EQ(CStringConvert::Base64StringToBinary(std::u16string_view(), out), KMR_BAD_ARGUMENT);
  EXPECT_EQ(CStringConvert::Base64StringToBinary(u"", out), KMR_CONVERSION_FAILED);
  EXPECT_TRUE(out.empty());
  out = {1};
  EXPECT_EQ(CStringConvert::Base64StringToBinary(u"=abc", out), KMR_CONVERSION_FAILED);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(CStringConvert::Base64StringToBinary(u"Z", out), KMR_CONVERSION_FAILED);

  // For an 8-character text the size query answers 8, above the 6 bytes the text decodes to, and a
  // 5-byte buffer is refused.
  EXPECT_EQ(CStringConvert::Base64ToBinary(u"Zm9vYmFy", {}), 8u);
  std::vector<uint8_t> small(5);
  EXPECT_EQ(CStringConvert::Base64ToBinary(u"Zm9vYmFy", small), 0u);
}

TEST(StringConvert, WideToBytes) {
  std::vector<uint8_t> out;
  ASSERT_EQ(CStringConvert::StringToBinaryInUnicode(u"A\u4E2D", out), KMR_SUCCESS);
  // UTF-16LE puts the low byte first, so U+4E2D becomes 0x2D, 0x4E.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x41, 0x00, 0x2D, 0x4E}));
  ASSERT_EQ(CStringConvert::StringToBinaryInUTF8(u"A\u4E2D", out), KMR_SUCCESS);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x41, 0xE4, 0xB8, 0xAD}));
  ASSERT_EQ(CStringConvert::StringToBinaryInANSI(u"A\u4E2D", out), KMR_SUCCESS);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x41, 0xE4, 0xB8, 0xAD}));  // UTF-8 locale

  for (auto* convert : {&CStringConvert::StringToBinaryInANSI, &CStringConvert::StringToBinaryInUnicode,
                        &CStringConvert::StringToBinaryInUTF8}) {
    // Empty text is refused by all three encoders alike.
    EXPECT_EQ(convert(u"", out), KMR_BAD_ARGUMENT);
  }
}

TEST(StringConvert, BytesToWide) {
  std::u16string text;
  const std::vector<uint8_t> utf16 = {0x41, 0x00, 0x2D, 0x4E};
  ASSERT_EQ(CStringConvert::BinaryToStringInUnicode(utf16, text), KMR_SUCCESS);
  EXPECT_EQ(text, u"A\u4E2D");
  const std::vector<uint8_t> odd = {0x41, 0x00, 0x42};
  ASSERT_EQ(CStringConvert::BinaryToStringInUnicode(odd, text), KMR_SUCCESS);
  // The trailing 0x42 becomes the low byte of a character whose high byte is zero, giving 'B'.
  EXPECT_EQ(text, u"AB");  // the odd byte's character has a zero high byte

  const std::vector<uint8_t> utf8 = {0xE4, 0xB8, 0xAD, 0x41};
  ASSERT_EQ(CStringConvert::BinaryToStringInUTF8(utf8, text), KMR_SUCCESS);
  EXPECT_EQ(text, u"\u4E2DA");
  ASSERT_EQ(CStringConvert::BinaryToStringInANSI(utf8, text), KMR_SUCCESS);
  EXPECT_EQ(text, u"\u4E2DA");

  for (auto* convert : {&CStringConvert::BinaryToStringInANSI, &CStringConvert::BinaryToStringInUnicode,
                        &CStringConvert::BinaryToStringInUTF8}) {
    EXPECT_EQ(convert({}, text), KMR_BAD_ARGUMENT);
  }
}

TEST(StringConvert, HexString) {
  std::u16string text;
  const std::vector<uint8_t> bytes = {0x0A, 0xFF, 0x00, 0x9c};
  ASSERT_EQ(CStringConvert::BinaryToHexString(bytes, text), KMR_SUCCESS);
  // Two uppercase digits per byte, with leading zeros kept: 0x0A becomes "0A" and 0x9c becomes
  // "9C".
  EXPECT_EQ(text, u"0AFF009C");
  EXPECT_EQ(CStringConvert::BinaryToHexString({}, text), KMR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace tessmoor
