// GBK at the interface: labels in, PIN out, bad bytes and characters GBK
// cannot hold.
#include <gtest/gtest.h>

#include <QString>

#include <string>

#include "qtbase/gbk_text.h"

namespace {

TEST(GbkText, FromGbk) {
  const struct {
    std::string gbk;
    QString text;
  } cases[] = {
      {"", QString()},
      {"QMX CCID KEY 0", QStringLiteral("QMX CCID KEY 0")},
      {"\xC9\xE8\xB1\xB8", QString::fromUtf8("设备")},
      {"A\xFF" "B", QString::fromUtf8("A\xEF\xBF\xBD" "B")},  // not a GBK byte
      {"\xC9\xE8\xB1", QString::fromUtf8("设\xEF\xBF\xBD")},   // cut at the end
  };
  for (const auto& c : cases) EXPECT_EQ(velk::qtbase::fromGbk(c.gbk), c.text) << c.gbk;
}

TEST(GbkText, ToGbk) {
  const struct {
    QString text;
    std::string gbk;
  } cases[] = {
      {QString(), ""},
      {QStringLiteral("1234"), "1234"},
      {QString::fromUtf8("中文"), "\xD6\xD0\xCE\xC4"},
      {QString::fromUtf8("A\xF0\x9F\x98\x80" "B"), "A?B"},  // an emoji has no GBK code
  };
  for (const auto& c : cases) EXPECT_EQ(velk::qtbase::toGbk(c.text), c.gbk) << c.gbk;
}

// Exact only when no character had to become '?'; a typed '?' is exact.
TEST(GbkText, ToGbkExactTellsAReplacedCharacter) {
  const struct {
    QString text;
    bool exact;
  } cases[] = {
      {QStringLiteral("ab?12"), true},
      {QString::fromUtf8("中文"), true},
      {QString::fromUtf8("ab\xF0\x9F\x98\x80" "12"), false},
      {QString::fromUtf8("\xE2\x82\xAC"), true},  // the euro sign is in GBK's code page 936
      {QString::fromUtf8("\xEA\xB0\x80"), false},  // a Hangul syllable is not
  };
  for (const auto& c : cases) {
    std::string gbk;
    EXPECT_EQ(velk::qtbase::toGbkExact(c.text, &gbk), c.exact) << c.text.toStdString();
    EXPECT_EQ(gbk, velk::qtbase::toGbk(c.text)) << c.text.toStdString();
  }
}

TEST(GbkText, EveryBadByteOfALongInputIsReplaced) {
  const std::string bad(1 << 16, '\xFF');
  EXPECT_EQ(velk::qtbase::fromGbk(bad).size(), 1 << 16);
}

}  // namespace
