/*
 * Unit tests for three helpers of the update dialog. The first covers how ParseCommandLine splits
 * its text, together with WithSlash. The second covers how UserLanguage picks a language from the
 * locale variables, together with lookups in the text table. The third covers StartInstaller,
 * which runs a file as a program in its own right and reports whether it started.
 */
#include "ui/command_line.h"
#include "ui/installer.h"
#include "ui/brevlift_texts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTest>

#include "foundation/testkit/openssl_cli.h"

namespace {

// Splitting stops after the third bar, so the version field keeps any later bars. "|||" still
// parses, into four empty fields.
TEST(CommandLine, SplitsAtTheFirstThreeBars) {
  auto full = brevlift::ParseCommandLine(u"tessmoor|http://h/U.xml|/opt/velk|1.2.3.4|x");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->appFile, u"tessmoor");
  EXPECT_EQ(full->configAddress, u"http://h/U.xml");
  EXPECT_EQ(full->programFolder, u"/opt/velk");
  EXPECT_EQ(full->currentVersion, u"1.2.3.4|x");  // the rest, bars and all
  auto empty = brevlift::ParseCommandLine(u"|||");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->configAddress, u"");
  for (const char16_t* text : {u"", u"tessmoor", u"a|b", u"a|b|c"}) {
    EXPECT_FALSE(brevlift::ParseCommandLine(text)) << "fewer than three bars";
  }
  // WithSlash appends '/' only when the text does not already end in one.
  EXPECT_EQ(brevlift::WithSlash(u"/opt/velk"), u"/opt/velk/");
  EXPECT_EQ(brevlift::WithSlash(u"/opt/velk/"), u"/opt/velk/");
}

TEST(Texts, LanguageFollowsTheLocale) {
  struct Case {
    const char* lang;
    brevlift::Language language;
  } cases[] = {{"zh_CN.UTF-8", brevlift::Language::Chinese},
               {"en_US.UTF-8", brevlift::Language::English},
               {"C", brevlift::Language::English}};
  // LC_ALL and LC_MESSAGES are removed so that LANG alone decides the language; setenv with 1
  // overwrites the value from the previous case.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  for (const Case& c : cases) {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(brevlift::UserLanguage(), c.language) << c.lang;
  }
  EXPECT_EQ(brevlift::Text(brevlift::kCheckFailed, brevlift::Language::Chinese),
            QString::fromUtf8("升级检查失败！"));
  EXPECT_EQ(brevlift::Text(brevlift::kLatest, brevlift::Language::English),
            QStringLiteral("Current version is latest,don't need to update."));
}

// The installer runs as itself with no arguments, whatever its path holds.
TEST(Installer, StartsWithItsPathAlone) {
  tessmoor::testkit::ScratchDir dir;
  // The name holds a space, a semicolon and "$(x)". A launch through a shell would split or
  // substitute it, and then the record would not show the plain path.
  const std::string script = dir / "set up; $(x).sh";
  const std::string record = dir / "argv.txt";
  ASSERT_TRUE(tessmoor::testkit::WriteText(
      script, "#!/bin/sh\nprintf '%s|' \"$0\" \"$#\" > '" + record + "'\n"));
  ::chmod(script.c_str(), 0700);
  ASSERT_TRUE(brevlift::StartInstaller(std::u16string(script.begin(), script.end())));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !tessmoor::testkit::ReadFile(record).empty(); }, 10000));
  auto bytes = tessmoor::testkit::ReadFile(record);
  // The script writes "$0|$#|", that is, its own path and then its argument count, which must be
  // 0.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), script + "|0|");
  // An empty path and a path to no file both report failure instead of starting anything.
  EXPECT_FALSE(brevlift::StartInstaller(u""));
  EXPECT_FALSE(brevlift::StartInstaller(u"/nonexistent/setup"));
}

}  // namespace
