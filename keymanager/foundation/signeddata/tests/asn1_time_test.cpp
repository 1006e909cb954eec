// ASN.1 time texts to seconds since 1970, in UTC and in local time.
#include "foundation/signeddata/asn1_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace tessmoor {
namespace {

struct Case {
  int type;
  const char* text;
  int64_t seconds;
  int error;
};

constexpr int U = V_ASN1_UTCTIME;
constexpr int G = V_ASN1_GENERALIZEDTIME;

TEST(Asn1Time, ConvertsZonedTimes) {
  const Case cases[] = {
      {U, "491231235959Z", 2524607999, ASN1_TIME_OK},       // 2049-12-31 23:59:59
      {U, "500101000000Z", -631152000, ASN1_TIME_OK},       // 1950-01-01, before 1970
      {U, "7001010000Z", 0, ASN1_TIME_OK},                  // seconds may be left out
      {G, "20190322025551.5+0800", 1553194551, ASN1_TIME_OK},  // 2019-03-21 18:55:51 UTC
      {G, "20190321185551,25Z", 1553194551, ASN1_TIME_OK},
      {G, "20000229120000-0130", 951831000, ASN1_TIME_OK},  // a leap day, west of UTC
      {G, "16000301000000Z", -11670912000, ASN1_TIME_OK},   // proleptic Gregorian
      {U, "491231235959", 0, ASN1_TIME_MALFORMED},          // UTCTime needs a zone
      {U, "491331235959Z", 0, ASN1_TIME_MALFORMED},         // month 13
      {U, "491231245959Z", 0, ASN1_TIME_MALFORMED},         // hour 24
      {U, "491231235960Z", 0, ASN1_TIME_MALFORMED},         // second 60
      {U, "4912312359Z1", 0, ASN1_TIME_MALFORMED},          // text after the zone
      {G, "20190322025551+1300", 0, ASN1_TIME_MALFORMED},   // offset over 12 hours
      {G, "20190322025551+08", 0, ASN1_TIME_MALFORMED},
      {G, "2019032202555X", 0, ASN1_TIME_MALFORMED},
      {V_ASN1_OCTET_STRING, "20190322025551Z", 0, ASN1_TIME_MALFORMED},
  };
  for (const Case& c : cases) {
    int error = -1;
    EXPECT_EQ(ConvertAsn1TimeText(c.type, c.text, &error), c.seconds) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// Sets TZ for one test and puts the old value back.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Asn1Time, AGeneralizedTimeWithoutZoneIsLocalTime) {
  {
    LocalZone zone("Asia/Shanghai");
    int error = -1;
    EXPECT_EQ(ConvertAsn1TimeText(G, "20190322025551.5", &error), 1553194551);
    EXPECT_EQ(error, ASN1_TIME_OK);
  }
  {
    LocalZone zone("UTC");
    int error = -1;
    EXPECT_EQ(ConvertAsn1TimeText(G, "20190322025551", &error), 1553223351);
    EXPECT_EQ(error, ASN1_TIME_OK);
  }
}

TEST(Asn1Time, ReadsOpenSslTimes) {
  ASN1_TIME* t = ASN1_TIME_new();
  ASSERT_EQ(ASN1_TIME_set_string(t, "491231235959Z"), 1);
  int error = -1;
  EXPECT_EQ(_ConvertGeneralizedToTime(t, &error), 2524607999);
  EXPECT_EQ(error, ASN1_TIME_OK);
  ASN1_TIME_free(t);
  EXPECT_EQ(_ConvertGeneralizedToTime(nullptr, &error), 0);
  EXPECT_EQ(error, ASN1_TIME_MALFORMED);
}

}  // namespace
}  // namespace tessmoor
