#include "foundation/support/code_page.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tessmoor {
namespace {

struct RoundTrip {
  CodePage cp;
  std::u16string text;
  std::string bytes;
};

TEST(CodePage, RoundTrips) {
  const RoundTrip cases[] = {
      {CodePage::Utf8, u"abc", "abc"},
      {CodePage::Utf8, u"\u4E2D\u6587", "\xE4\xB8\xAD\xE6\x96\x87"},          // 中文
      {CodePage::Utf8, u"\U0001F600", "\xF0\x9F\x98\x80"},                     // surrogate pair
      {CodePage::Gbk, u"abc", "abc"},
      {CodePage::Gbk, u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4"},                    // 中文
      {CodePage::Gbk, u"\u5BC6\u7801\u4E0D\u80FD\u4E3A\u7A7A\u3002",          // 密码不能为空。
       "\xC3\xDC\xC2\xEB\xB2\xBB\xC4\xDC\xCE\xAA\xBF\xD5\xA1\xA3"},
      {CodePage::Gbk, u"VELK-\u8F93\u5165\u5BC6\u7801", "VELK-\xCA\xE4\xC8\xEB\xC3\xDC\xC2\xEB"},  // 输入密码
  };
  for (const RoundTrip& c : cases) {
    EXPECT_EQ(WideToCodePage(c.text, c.cp), c.bytes);
    EXPECT_EQ(CodePageToWide(c.bytes, c.cp), c.text);
  }
}

TEST(CodePage, AnsiIsTheLocaleCharsetOrUtf8) {
  const std::string charset = CodePageCharset(CodePage::Ansi);
  EXPECT_FALSE(charset.empty());
  EXPECT_NE(charset, "ANSI_X3.4-1968");
  // The suite runs under a UTF-8 locale (or the C locale, taken as UTF-8).
  EXPECT_EQ(WideToCodePage(u"\u4E2D", CodePage::Ansi), "\xE4\xB8\xAD");
}

TEST(CodePage, UnmappableCharactersAreReplaced) {
  // A lone surrogate has no UTF-8 or GBK form; the rest still converts.
  const std::u16string lone = std::u16string(u"a") + char16_t(0xD800) + u"b";
  EXPECT_EQ(WideToCodePage(lone, CodePage::Utf8), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(WideToCodePage(lone, CodePage::Gbk), "a?b");
  // A character outside GBK.
  EXPECT_EQ(WideToCodePage(u"x\U0001F600y", CodePage::Gbk), "x?y");
  // Invalid UTF-8 input becomes U+FFFD per bad byte, also at the end.
  EXPECT_EQ(CodePageToWide("a\xFF" "b", CodePage::Utf8), u"a\uFFFDb");
  EXPECT_EQ(CodePageToWide("a\xE4\xB8", CodePage::Utf8), u"a\uFFFD");
}

TEST(CodePage, EmptyAndLongTexts) {
  EXPECT_EQ(WideToCodePage(u"", CodePage::Gbk), "");
  EXPECT_EQ(CodePageToWide("", CodePage::Utf8), u"");
  const std::u16string longText(100000, u'\u6587');
  const std::optional<std::string> bytes = WideToCodePage(longText, CodePage::Utf8);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 300000u);
  EXPECT_EQ(CodePageToWide(*bytes, CodePage::Utf8), longText);
  // Characters of two units and of four bytes, cut anywhere by the pieces
  // the converter works in, come out whole.
  std::u16string pairs = u"x";
  for (int i = 0; i < 50000; ++i) pairs += u"\U0001F600";
  const std::optional<std::string> pairBytes = WideToCodePage(pairs, CodePage::Utf8);
  ASSERT_TRUE(pairBytes);
  EXPECT_EQ(pairBytes->size(), 1u + 50000u * 4u);
  EXPECT_EQ(CodePageToWide(*pairBytes, CodePage::Utf8), pairs);
}

// 10 MB of invalid input, every unit bad or every other one: each unit
// becomes one replacement, the good ones stay. The conversion is linear
// (its speed is measured in bench/); a quadratic one does not end here.
TEST(CodePage, TenMegabytesOfInvalidInput) {
  constexpr size_t kBytes = 10 * 1024 * 1024;
  const std::string badUtf8(kBytes, '\xFF');
  const std::optional<std::u16string> wide = CodePageToWide(badUtf8, CodePage::Utf8);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, std::u16string(kBytes, u'\uFFFD'));

  std::string mixed;
  mixed.reserve(kBytes);
  while (mixed.size() < kBytes) mixed += "a\x80";
  const std::optional<std::u16string> mixedWide = CodePageToWide(mixed, CodePage::Utf8);
  ASSERT_TRUE(mixedWide);
  ASSERT_EQ(mixedWide->size(), kBytes);
  EXPECT_EQ(mixedWide->find_first_not_of(u"a\uFFFD"), std::u16string::npos);
  EXPECT_EQ((*mixedWide)[0], u'a');
  EXPECT_EQ((*mixedWide)[kBytes - 1], u'\uFFFD');

  const std::u16string loneSurrogates(kBytes / 2, char16_t(0xDC00));
  const std::optional<std::string> utf8 = WideToCodePage(loneSurrogates, CodePage::Utf8);
  ASSERT_TRUE(utf8);
  ASSERT_EQ(utf8->size(), kBytes / 2 * 3);
  EXPECT_EQ(utf8->substr(utf8->size() - 3), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToCodePage(loneSurrogates, CodePage::Gbk), std::string(kBytes / 2, '?'));
}

}  // namespace
}  // namespace tessmoor
