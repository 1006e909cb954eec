// ASN.1 UTCTime and GeneralizedTime texts as seconds since 1970-01-01 UTC.
#ifndef TESSMOOR_FOUNDATION_SIGNEDDATA_ASN1_TIME_H
#define TESSMOOR_FOUNDATION_SIGNEDDATA_ASN1_TIME_H

#include <openssl/asn1.h>

#include <cstdint>
#include <string_view>

namespace tessmoor {

enum : int {
  ASN1_TIME_OK = 0,
  ASN1_TIME_MALFORMED = 1,
  ASN1_TIME_UNREPRESENTABLE = 2,
};

// UTCTime: two year digits (00-49: 20xx, 50-99: 19xx); GeneralizedTime:
// four. Then month, day, hour, minute and optional seconds; a
// GeneralizedTime may carry a fraction (skipped) and, without a zone, is
// local time. Zones: "Z" or +/-hhmm (hours 0-12). The result is 0 on error,
// with *error set (it is set to 0 on success).
int64_t _ConvertGeneralizedToTime(const ASN1_TIME* time, int* error);

// The same over the text of a time of the given ASN.1 type
// (V_ASN1_UTCTIME or V_ASN1_GENERALIZEDTIME).
int64_t ConvertAsn1TimeText(int type, std::string_view text, int* error);

}  // namespace tessmoor

#endif
