/*
 * Table tests of the two text rules the updater applies: version ordering and plain file names.
 */
#include "app/update/update_file_info.h"
#include "app/update/update_manager.h"

#include <gtest/gtest.h>

namespace {

using tessmoor::update::IsOlderVersion;
using tessmoor::update::IsPlainFileName;

TEST(VersionRule, OlderByPartLengthThenText) {
  struct Case {
    const char16_t* current;
    const char16_t* newest;
    bool older;
  } cases[] = {
      {u"1.2.3.0", u"1.2.4.0", true},
      {u"1.2.4.0", u"1.2.3.0", false},
      {u"1.10.0.0", u"1.9.0.0", false},  // the longer part is the greater
      {u"1.9.0.0", u"1.10.0.0", true},
      {u"1.2.3.4", u"1.2.3.4", false},
      {u"1.2", u"1.2.0.0", true},        // missing parts are empty
      {u"1.2.3.\u03B1", u"1.2.3", false},  // a lone alpha counts as empty
      {u"1.2.3.4", u"1.2.3.10", true},
      {u"1.2.3.123456789012345X", u"1.2.3.123456789012345Y", false},  // cut at 15
      {u"", u"1.0.0.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOlderVersion(c.current, c.newest), c.older)
        << std::string(c.current, c.current + std::char_traits<char16_t>::length(c.current));
  }
}

TEST(FileNames, OnlyPlainNamesPass) {
  struct Case {
    std::u16string name;
    bool plain;
  } cases[] = {
      {u"tessmoor", true},       {u"pkg.zip", true},      {u"..", false},
      {u".", false},             {u"../x", false},        {u"..\\..\\x", false},
      {u"/etc/x", false},        {u"C:x", false},         {u"", false},
      {std::u16string(u"a\0b", 3), false},                 {std::u16string(127, u'a'), true},
      {std::u16string(128, u'a'), false},
  };
  // Names of 127 and 128 characters bracket the limit, and the embedded NUL is built with an
  // explicit length so that it reaches the check.
  for (const Case& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << c.name.size();
}

}  // namespace
