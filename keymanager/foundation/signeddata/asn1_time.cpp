/*
 * Turns the text of an ASN.1 UTCTime or GeneralizedTime into seconds since 1970-01-01 UTC. Scanner
 * walks the string from left to right, reading fixed-width digit groups. ConvertAsn1TimeText
 * checks each field's range, then either passes a GeneralizedTime with no zone to mktime as local
 * time, or applies "Z" or a +/-hhmm offset and counts the UTC seconds through DaysFromCivil.
 * _ConvertGeneralizedToTime only takes the type and bytes out of an OpenSSL ASN1_TIME. Every error
 * goes through Fail, which sets the code and returns 0.
 */
#include "foundation/signeddata/asn1_time.h"

#include <ctime>

namespace tessmoor {
namespace {

// Days from 1970-01-01 to the given date in the proleptic Gregorian
// calendar (negative before 1970).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so January and February count as months of the year before and a
  // leap day falls at the very end of a counted year; for example, 2000-02-29 is counted in year
  // 1999.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year from March 1: March 1 gives 0, and January 1 gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. Trace for 1970-01-01: y=1969, era=4,
  // yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  // Reads exactly count digits. If it fails, pos_ does not move, but value may hold a partial
  // number.
  bool Digits(size_t count, int& value) {
    if (pos_ + count > text_.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }
  bool NextIsDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool AtEnd() const { return pos_ == text_.size(); }
  // There is no bounds check, so callers test AtEnd first.
  char Peek() const { return text_[pos_]; }
  void Skip() { ++pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

int64_t Fail(int* error, int code) {
  if (error != nullptr) *error = code;
  return 0;
}

}  // namespace

int64_t ConvertAsn1TimeText(int type, std::string_view text, int* error) {
  if (error != nullptr) *error = ASN1_TIME_OK;
  Scanner in(text);
  int year = 0;
  if (type == V_ASN1_UTCTIME) {
    if (!in.Digits(2, year)) return Fail(error, ASN1_TIME_MALFORMED);
    // The century pivot is at 50: "49" is 2049 and "50" is 1950.
    year += year < 50 ? 2000 : 1900;
  } else if (type == V_ASN1_GENERALIZEDTIME) {
    if (!in.Digits(4, year)) return Fail(error, ASN1_TIME_MALFORMED);
  } else {
    return Fail(error, ASN1_TIME_MALFORMED);
  }
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.Digits(2, month) || month < 1 || month > 12 || !in.Digits(2, day) || day < 1 || day > 31 ||
      !in.Digits(2, hour) || hour > 23 || !in.Digits(2, minute) || minute > 59) {
    return Fail(error, ASN1_TIME_MALFORMED);
  }
  // Seconds are read only if a digit follows the minutes, so "1230Z" means 12:30:00, while a lone
  // digit before the zone ("12305Z") is rejected.
  if (in.NextIsDigit() && (!in.Digits(2, second) || second > 59)) return Fail(error, ASN1_TIME_MALFORMED);

  if (type == V_ASN1_GENERALIZEDTIME) {
    if (!in.AtEnd() && (in.Peek() == '.' || in.Peek() == ',')) {
      in.Skip();
      while (in.NextIsDigit()) in.Skip();
    }
    if (in.AtEnd()) {
      // No zone: local time, daylight saving as the system decides.
      std::tm local{};
      local.tm_year = year - 1900;
      local.tm_mon = month - 1;
      local.tm_mday = day;
      local.tm_hour = hour;
      local.tm_min = minute;
      local.tm_sec = second;
      local.tm_isdst = -1;
      const std::time_t t = std::mktime(&local);
      // mktime gives -1 both for failure and for the real second 1969-12-31 23:59:59. After the
      // call the tm fields hold the normalized date, so a -1 that lands on December 31, 1969 is
      // accepted as a time and not treated as an error.
      if (t == static_cast<std::time_t>(-1) && !(local.tm_year == 69 && local.tm_mon == 11 && local.tm_mday == 31)) {
        return Fail(error, ASN1_TIME_UNREPRESENTABLE);
      }
      return static_cast<int64_t>(t);
    }
  }

  int64_t offset = 0;
  // A UTCTime must end with a zone; only a GeneralizedTime may leave it out.
  if (in.AtEnd()) return Fail(error, ASN1_TIME_MALFORMED);
  const char zone = in.Peek();
  in.Skip();
  if (zone == '+' || zone == '-') {
    int oh = 0, om = 0;
    if (!in.Digits(2, oh) || oh > 12 || !in.Digits(2, om) || om > 59) return Fail(error, ASN1_TIME_MALFORMED);
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60;
    if (zone == '-') offset = -offset;
  } else if (zone != 'Z') {
    return Fail(error, ASN1_TIME_MALFORMED);
  }
  if (!in.AtEnd()) return Fail(error, ASN1_TIME_MALFORMED);
  const int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC. For example, 12:00 at "+0800" has offset 28800 and
  // gives 04:00 UTC of the same day.
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

int64_t _ConvertGeneralizedToTime(const ASN1_TIME* time, int* error) {
  if (time == nullptr) return Fail(error, ASN1_TIME_MALFORMED);
  const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                              static_cast<size_t>(ASN1_STRING_length(time)));
  return ConvertAsn1TimeText(ASN1_STRING_type(time), text, error);
}

}  // namespace tessmoor
