// BSTR: null and empty kept apart, the length prefix, NULs inside, and the
// UTF-8 conversions at the scripting boundary.
#include "velk/automation/bstr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Bstr, NullAndEmptyStayApartThroughEveryPath) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);

  velk::Bstr empty = velk::Bstr::Adopt(SysAllocString(u""));
  ASSERT_FALSE(empty.IsNull());
  EXPECT_EQ(SysStringLen(empty.get()), 0u);
  EXPECT_EQ(empty.get()[0], u'\0');

  EXPECT_FALSE(velk::Bstr::FromUtf8("").IsNull());
  EXPECT_FALSE(velk::Bstr::FromUtf16(std::u16string_view()).IsNull());
  EXPECT_TRUE(velk::Bstr().IsNull());

  // Copies keep the difference.
  const velk::Bstr null;
  const velk::Bstr nullCopy(null);
  const velk::Bstr emptyCopy(empty);
  EXPECT_TRUE(nullCopy.IsNull());
  EXPECT_FALSE(emptyCopy.IsNull());
  EXPECT_NE(emptyCopy.get(), empty.get());

  // Both read as no characters.
  EXPECT_EQ(null.view(), u"");
  EXPECT_EQ(empty.ToUtf8(), "");
}

TEST(Bstr, LengthPrefixCountsBytesAndNulsInsideAreKept) {
  const char16_t text[] = {u'a', u'\0', u'b'};
  velk::Bstr s = velk::Bstr::Adopt(SysAllocStringLen(text, 3));
  ASSERT_FALSE(s.IsNull());
  EXPECT_EQ(SysStringLen(s.get()), 3u);
  EXPECT_EQ(SysStringByteLen(s.get()), 6u);
  EXPECT_EQ(s.view(), std::u16string_view(text, 3));
  EXPECT_EQ(s.get()[3], u'\0');  // ends in a NUL after its length
  uint32_t prefix = 0;
  std::memcpy(&prefix, reinterpret_cast<const char*>(s.get()) - 4, 4);
  EXPECT_EQ(prefix, 6u);

  // Without a source the characters are zeros.
  velk::Bstr zeros = velk::Bstr::Adopt(SysAllocStringLen(nullptr, 4));
  ASSERT_FALSE(zeros.IsNull());
  EXPECT_EQ(zeros.view(), std::u16string(4, u'\0'));

  // SysAllocString stops at the first NUL.
  velk::Bstr cut = velk::Bstr::Adopt(SysAllocString(text));
  EXPECT_EQ(cut.view(), u"a");

  // A length past what a BSTR holds is refused, not wrapped.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x7FFFFFFFu), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Bstr, OwnerReleaseAndPut) {
  velk::Bstr s = velk::Bstr::FromUtf8("abc");
  BSTR raw = s.release();
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(SysStringLen(raw), 3u);
  *s.put() = raw;  // the owner frees it again
  EXPECT_EQ(s.ToUtf8(), "abc");
  *s.put() = SysAllocString(u"xy");  // the old one freed (checked under ASan)
  EXPECT_EQ(s.ToUtf8(), "xy");
}

TEST(Bstr, Utf8ConversionsRoundTripAndReplaceMalformedInput) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
    bool roundTrips;
  };
  const Case cases[] = {
      {"ascii", "Tessmoor.VELKDevice", u"Tessmoor.VELKDevice", true},
      {"chinese", "证书", u"证书", true},
      {"pair", "\xF0\x9F\x94\x91", u"\U0001F511", true},
      {"nul inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
      {"cut sequence", "a\xC3", u"a\uFFFD", false},
      {"overlong", "\xC0\xAF", u"\uFFFD", false},
      {"surrogate in utf8", "\xED\xA0\x80", u"\uFFFD", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD", false},
      {"stray continuation", "\x80z", u"\uFFFDz", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velk::Utf8ToUtf16(c.utf8), c.utf16) << c.name;
    if (c.roundTrips) {
      EXPECT_EQ(velk::Utf16ToUtf8(c.utf16), c.utf8) << c.name;
    }
  }
  // A lone surrogate from a script becomes U+FFFD in UTF-8.
  EXPECT_EQ(velk::Utf16ToUtf8(std::u16string(1, char16_t{0xD800}) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(velk::Utf16ToUtf8(std::u16string(1, char16_t{0xDC00})), "\xEF\xBF\xBD");
}

}  // namespace
