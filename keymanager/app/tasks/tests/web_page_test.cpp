// The web page's query and the expiry warning over plain device records.
#include "app/tasks/expiry_warning.h"
#include "app/tasks/key_event.h"
#include "app/tasks/web_page.h"
#include "app/tray/recording_tray.h"
#include "app_fixture.h"
#include "foundation/support/base64.h"

#include <gtest/gtest.h>

namespace tessmoor::app::testing {
namespace {

class RecordingOpener : public UrlOpener {
 public:
  // Collects the URLs instead of opening them, and reports 0.
  int Open(const std::string& url) override {
    urls.push_back(url);
    return 0;
  }
  std::vector<std::string> urls;
};

// Checks that the URL starts with the base plus "?velk=" and decodes the rest as Base64. A failure
// returns a marker text, so the failed expectation shows the reason.
std::string DecodedQuery(const std::string& url, const std::string& base) {
  const std::string prefix = base + "?velk=";
  if (url.rfind(prefix, 0) != 0) return "<no query in " + url + ">";
  const auto bytes = Base64Decode(url.substr(prefix.size()));
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

using WebPage = AppTest;

TEST_F(WebPage, EntriesFollowTheSemicolonRule) {
  const auto s1 = Cert("1A2B", true), s2 = Cert("00C3", true), s3 = Cert("7F", true);
  const auto e1 = Cert("0101", false);
  ASSERT_TRUE(s1 && s2 && s3 && e1);
  const std::time_t now = 1700000000;
  // keyNum is the device's serial number and date is the time passed in.
  auto entry = [](const std::string& serial) { return "{certNum=" + serial + ",keyNum=SN0001,date=1700000000}"; };
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<CX509Certificate>> certs;
    std::string expected;
  };
  // Exchange certificates add no entry. With two certificates the entries are joined bare. With
  // three or more, each signature entry that is not in the last slot is followed by ";", which is
  // why {s1, s2, e1} ends in ";".
  const Case cases[] = {
      {"one signature", {s1}, entry("1A2B")},
      {"two signature: no separator", {s1, s2}, entry("1A2B") + entry("00C3")},
      {"three signature", {s1, s2, s3}, entry("1A2B") + ";" + entry("00C3") + ";" + entry("7F")},
      {"signature and exchange", {s1, e1}, entry("1A2B")},
      {"exchange first of three", {e1, s1, s2}, entry("1A2B") + ";" + entry("00C3")},
      {"signature last of three but one", {s1, s2, e1}, entry("1A2B") + ";" + entry("00C3") + ";"},
      {"only exchange", {e1}, ""},
      {"no certificates", {}, ""},
  };
  for (const Case& c : cases) {
    DeviceRecord device("Key", "SN0001", c.certs);
    EXPECT_EQ(WebPageEntries(device, now, Language::English), c.expected) << c.name;
  }
}

TEST_F(WebPage, OpensTheConfiguredOrDefaultAddress) {
  const auto s1 = Cert("0A", true), s2 = Cert("0B", true), s3 = Cert("0C", true);
  ASSERT_TRUE(s1 && s2 && s3);
  // The token's serial number is ANSI; a Latin-1 letter becomes UTF-8.
  DeviceRecord device("Key", "SN\xC9", {s1, s2, s3});
  const std::string expected = "{certNum=0A,keyNum=SN\xC3\x89,date=42};{certNum=0B,keyNum=SN\xC3\x89,date=42};"
                               "{certNum=0C,keyNum=SN\xC3\x89,date=42}";
  RecordingOpener opener;
  // No settings key: nothing opened, 0.
  EXPECT_EQ(PostIE(&device, opener, 42, Language::English), 0);
  EXPECT_TRUE(opener.urls.empty());

  // With WebHost alone set, PostIE uses the default address on that host and returns 1.
  SetString(VELK_HKEY_LOCAL_MACHINE, "WebHost", "ra.example.test");
  EXPECT_EQ(PostIE(&device, opener, 42, Language::English), 1);
  // A configured page address takes precedence over the WebHost default.
  SetString(VELK_HKEY_LOCAL_MACHINE, kWebPageValue, "http://page.example.test/cert/apply.htm");
  EXPECT_EQ(PostIE(&device, opener, 42, Language::English), 1);
  ASSERT_EQ(opener.urls.size(), 2u);
  EXPECT_EQ(DecodedQuery(opener.urls[0], "http://ra.example.test:11113/velkClient/index.htm"), expected);
  EXPECT_EQ(DecodedQuery(opener.urls[1], "http://page.example.test/cert/apply.htm"), expected);
  // The Base64 text stands unescaped ('+', '/' and '=' included).
  EXPECT_NE(opener.urls[1].find("?velk=" + Base64Encode(std::span(reinterpret_cast<const uint8_t*>(expected.data()),
                                                                 expected.size()))),
            std::string::npos);

  // A null device opens nothing and gives 0.
  EXPECT_EQ(PostIE(nullptr, opener, 42, Language::English), 0);
  DeviceRecord exchangeOnly("Key", "SN", {Cert("0D", false)});
  // A device with only an exchange certificate gives 1 but opens nothing, as the unchanged URL
  // count below shows.
  EXPECT_EQ(PostIE(&exchangeOnly, opener, 42, Language::English), 1);
  // An address beyond 2047 characters is not opened at all.
  SetString(VELK_HKEY_LOCAL_MACHINE, kWebPageValue, "http://page.example.test/" + std::string(2000, 'p'));
  // PostIE still returns 1 even though the long address is not opened.
  EXPECT_EQ(PostIE(&device, opener, 42, Language::English), 1);
  EXPECT_EQ(opener.urls.size(), 2u);
}

using ExpiryWarning = AppTest;

// A date some days after the certificate's end date, as the local today.
SYSTEMTIME DaysBefore(CX509Certificate& cert, int days) {
  // The result is the end date minus the given days; the pointer from ValidityEnd is dereferenced
  // without a check.
  SYSTEMTIME end = *ValidityEnd(cert);
  std::tm t{};
  t.tm_year = end.wYear - 1900;
  t.tm_mon = end.wMonth - 1;
  t.tm_mday = end.wDay - days;
  t.tm_hour = 12;
  // timegm normalises a day number of zero or below, so 20 days before the 5th rolls back into the
  // previous month. Noon keeps the result away from day boundaries.
  const std::time_t when = timegm(&t);
  gmtime_r(&when, &t);
  SYSTEMTIME today;
  today.wYear = static_cast<uint16_t>(t.tm_year + 1900);
  today.wMonth = static_cast<uint16_t>(t.tm_mon + 1);
  today.wDay = static_cast<uint16_t>(t.tm_mday);
  return today;
}

TEST_F(ExpiryWarning, ChoosesByDaysLeft) {
  const auto cert = Cert("51", true);
  const auto later = Cert("52", false, 3 * 365LL * 86400);
  ASSERT_TRUE(cert && later);
  // Days are counted from cert's end; later ends three years on and does not stop the warning.
  DeviceRecord device("Key", "SN", {cert, later});
  struct Case {
    int daysLeft;
    uint32_t checkDays;
    std::optional<TextId> expected;
  };
  // The rule shown by the cases: fewer days left than CheckDays warns of coming expiry, a negative
  // count reports that it has expired, and CheckDays 0 never warns.
  const Case cases[] = {
      {30, 30, std::nullopt},          // exactly CheckDays: nothing
      {29, 30, IDS_CERT_WILL_OVERDUE}, // one day less
      {0, 30, IDS_CERT_WILL_OVERDUE},  // ends today
      {-1, 30, IDS_CERT_OVERDUE},      // ended yesterday
      {5, 5, std::nullopt},
      {4, 5, IDS_CERT_WILL_OVERDUE},
      {100, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // It starts nonzero to show that ChooseExpiryText sets success each time.
    KeyManagerResult result = 1;
    EXPECT_EQ(ChooseExpiryText(device, c.checkDays, DaysBefore(*cert, c.daysLeft), result), c.expected)
        << c.daysLeft << " days left, CheckDays " << c.checkDays;
    EXPECT_EQ(result, KMR_SUCCESS);
  }
}

TEST_F(ExpiryWarning, BalloonAfterThePauseWithCheckDaysFromTheSettings) {
  const auto cert = Cert("61", true, 20LL * 86400);
  ASSERT_TRUE(cert);
  DeviceRecord device("Key", "SN", {cert});
  const SYSTEMTIME today = DaysBefore(*cert, 20);
  std::vector<std::chrono::seconds> pauses;
  // Both the clock and the pause are injected; the pause is recorded instead of slept.
  ExpiryWarningEnv env{[&] { return today; }, [&](std::chrono::seconds s) { pauses.push_back(s); }};

  RecordingTray tray;
  SetDword(kCheckDaysValue, 10);  // 20 days left: no warning
  EXPECT_EQ(OnCheckCertValid(&device, tray, Language::English, env), KMR_SUCCESS);
  EXPECT_TRUE(tray.Events().empty());
  EXPECT_TRUE(pauses.empty());

  // 20 days left against CheckDays 21 triggers the warning, shown after a 10-second pause in the
  // chosen language.
  SetDword(kCheckDaysValue, 21);
  EXPECT_EQ(OnCheckCertValid(&device, tray, Language::Chinese, env), KMR_SUCCESS);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0], std::chrono::seconds(10));
  const std::vector<RecordingTray::Event> expected{
      {RecordingTray::Event::Kind::Balloon, u"您的证书即将到期，请及时更新证书!", u""}};
  EXPECT_EQ(tray.Events(), expected);

  // A null device is refused.
  EXPECT_EQ(OnCheckCertValid(nullptr, tray, Language::English, env), KMR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace tessmoor::app::testing

namespace tessmoor::app::testing {
namespace {

using KeyEvent = AppTest;

TEST_F(KeyEvent, BalloonsAndWhatAnInsertionStarts) {
  DeviceRecords manager;
  // Two devices without certificates; events refer to them by index.
  manager.devices = {std::make_shared<DeviceRecord>("A", "1", std::vector<std::shared_ptr<CX509Certificate>>{}),
                     std::make_shared<DeviceRecord>("B", "2", std::vector<std::shared_ptr<CX509Certificate>>{})};
  std::vector<std::shared_ptr<KeyDevice>> checked, opened;
  const KeyEventActions actions{[&](auto d) { checked.push_back(d); }, [&](auto d) { opened.push_back(d); }};
  RecordingTray tray;
  using Kind = RecordingTray::Event::Kind;

  const DeviceEvent inserted{kDeviceInserted, 1, "KEY \xD6\xD0"};  // GBK "中"
  EXPECT_EQ(HandleKeyEvent(&inserted, &manager, tray, Language::Chinese, actions), KMR_SUCCESS);
  const DeviceEvent removed{kDeviceRemoved, 0, "KEY A"};
  // A removal shows its balloon but starts neither action.
  EXPECT_EQ(HandleKeyEvent(&removed, &manager, tray, Language::English, actions), KMR_SUCCESS);
  const std::vector<RecordingTray::Event> balloons{{Kind::Balloon, u"UKey KEY 中 已接入!", u""},
                                                   {Kind::Balloon, u"UKey KEY A is removed!", u""}};
  EXPECT_EQ(tray.Events(), balloons);
  ASSERT_EQ(checked.size(), 1u);
  // The insertion's index 1 selects the second device for the expiry check.
  EXPECT_EQ(checked[0], manager.devices[1]);
  EXPECT_TRUE(opened.empty());  // "VELKPOPUP" unset

  // With VELKPOPUP set, an insertion also opens the web page.
  SetDword(kPopupValue, 1);
  const DeviceEvent first{kDeviceInserted, 0, "A"};
  EXPECT_EQ(HandleKeyEvent(&first, &manager, tray, Language::English, actions), KMR_SUCCESS);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], manager.devices[0]);
  // An index past the list: the balloon only.
  const DeviceEvent stale{kDeviceInserted, 7, "Z"};
  EXPECT_EQ(HandleKeyEvent(&stale, &manager, tray, Language::English, actions), KMR_SUCCESS);
  // The stale index adds a balloon but no check; the count of two comes from the two valid
  // insertions.
  EXPECT_EQ(checked.size(), 2u);
  EXPECT_EQ(tray.Events().size(), 4u);
  // A null event is refused.
  EXPECT_EQ(HandleKeyEvent(nullptr, &manager, tray, Language::English, actions), KMR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace tessmoor::app::testing
