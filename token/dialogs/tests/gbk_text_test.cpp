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

TEST(GbkText, EveryBadByteOfALongInputIsReplaced) {
  const std::string bad(1 << 16, '\xFF');
  EXPECT_EQ(velk::qtbase::fromGbk(bad).size(), 1 << 16);
}

}  // namespace
