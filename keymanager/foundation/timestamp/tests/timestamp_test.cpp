/*
 * Exercises CTimestamp's decoding and its query methods through the TimestampTest fixture, whose
 * Tsa() helper reads response and certificate files and can request new stamps. Each test decodes
 * a response and then checks one area: the two-call byte outputs (a null buffer reports the
 * length), the imprint algorithm flags, the refusal codes for missing state and bad arguments, the
 * response-status gate, the unsupported signing calls, or the static conversion of algorithm
 * identifiers.
 */
#include "timestamp_fixture.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

namespace tessmoor::tstest {
namespace {

TEST_F(TimestampTest, DecodesAndAnswers) {
  CTimestamp ts;
  ASSERT_EQ(Decode(ts, "msg.tsr"), 0u);

  uint32_t length = 0;
  ASSERT_EQ(ts.get_cert(nullptr, &length), 0u);
  Bytes cert(length);
  ASSERT_EQ(ts.get_cert(cert.data(), &length), 0u);
  EXPECT_EQ(cert, Tsa().Read("tsa.der"));

  ASSERT_EQ(ts.get_timestamp(nullptr, &length), 0u);
  Bytes whole(length);
  ASSERT_EQ(ts.get_timestamp(whole.data(), &length), 0u);
  EXPECT_EQ(whole, Tsa().Read("msg.tsr"));

  ASSERT_EQ(ts.get_signature(nullptr, &length), 0u);
  EXPECT_EQ(length, 256u);  // RSA-2048
  // A buffer one byte short of the 256-byte signature is refused with 0x81000009, and the needed
  // length, 256, is still written back so the caller can retry.
  Bytes small(length - 1);
  uint32_t smallLength = static_cast<uint32_t>(small.size());
  EXPECT_EQ(ts.get_signature(small.data(), &smallLength), 0x81000009u);
  EXPECT_EQ(smallLength, 256u);

  tm local{};
  ASSERT_EQ(ts.get_localTime(&local), 0u);
  // mktime reads the struct as local time, which undoes get_localTime's conversion, so stamped is
  // genTime in seconds; it must lie within 600 seconds of now.
  const time_t stamped = mktime(&local);
  EXPECT_LE(std::abs(static_cast<long long>(stamped - time(nullptr))), 600);
}

// One response per digest. The null-buffer query must report the digest size (20 for SHA-1, 32 for
// SHA-256 and SM3), the flag must match, and the imprint must equal the digest of msg.bin.
TEST_F(TimestampTest, ImprintLengthsAndFlags) {
  struct Case {
    const char* response;
    const EVP_MD* md;
    uint32_t flag;
  };
  const Case cases[] = {
      {"sha1.tsr", EVP_sha1(), 0x400},
      {"msg.tsr", EVP_sha256(), 0x800},
      {"sm3.tsr", EVP_sm3(), 0x4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    CTimestamp ts;
    ASSERT_EQ(Decode(ts, c.response), 0u);
    uint32_t alg = 0;
    uint32_t length = 0;
    ASSERT_EQ(ts.get_msgImprint(&alg, nullptr, &length), 0u);
    EXPECT_EQ(length, static_cast<uint32_t>(EVP_MD_get_size(c.md)));
    Bytes imprint(length);
    ASSERT_EQ(ts.get_msgImprint(&alg, imprint.data(), &length), 0u);
    EXPECT_EQ(alg, c.flag);
    EXPECT_EQ(imprint, Digest(c.md, Tsa().Read("msg.bin")));
    uint32_t shortLength = length - 1;
    EXPECT_EQ(ts.get_msgImprint(&alg, imprint.data(), &shortLength), 0x81000009u);
  }
}

// Before any successful decode, every getter and both verify forms answer 0x8100000B. The
// exception is get_cert, which answers 0x81000016 because its only state check is for the signer
// certificate.
TEST_F(TimestampTest, RefusedResponsesAndArguments) {
  CTimestamp ts;
  const Bytes genuine = Tsa().Read("msg.tsr");
  EXPECT_EQ(ts.decode(nullptr, 10), 0x81000004u);
  EXPECT_EQ(ts.decode(genuine.data(), 0), 0x81000004u);
  // Half the bytes still reach the parser and fail there, giving 0x81000006 rather than an
  // argument error.
  EXPECT_EQ(ts.decode(genuine.data(), static_cast<uint32_t>(genuine.size() / 2)), 0x81000006u);

  // Nothing held: every question is refused.
  uint32_t alg = 0;
  uint32_t length = 0;
  tm local{};
  EXPECT_EQ(ts.get_msgImprint(&alg, nullptr, &length), 0x8100000Bu);
  EXPECT_EQ(ts.get_localTime(&local), 0x8100000Bu);
  EXPECT_EQ(ts.get_cert(nullptr, &length), 0x81000016u);
  EXPECT_EQ(ts.get_signature(nullptr, &length), 0x8100000Bu);
  EXPECT_EQ(ts.get_timestamp(nullptr, &length), 0x8100000Bu);
  EXPECT_EQ(ts.verify({}), 0x8100000Bu);
  EXPECT_EQ(ts.verify(Bytes{1}, {}), 0x8100000Bu);

  // Once a response is held, null output pointers are argument errors (0x81000004) rather than
  // state errors.
  ASSERT_EQ(ts.decode(genuine.data(), static_cast<uint32_t>(genuine.size())), 0u);
  EXPECT_EQ(ts.get_msgImprint(nullptr, nullptr, &length), 0x81000004u);
  EXPECT_EQ(ts.get_msgImprint(&alg, nullptr, nullptr), 0x81000004u);
  EXPECT_EQ(ts.get_localTime(nullptr), 0x81000004u);
  EXPECT_EQ(ts.get_cert(nullptr, nullptr), 0x81000004u);
  // A failed decode drops what was held.
  EXPECT_EQ(ts.decode(genuine.data(), 8), 0x81000006u);
  EXPECT_EQ(ts.get_timestamp(nullptr, &length), 0x8100000Bu);
}

// Only a granted response (status 0 or 1) is taken; the status is outside
// what the token signs, so a refused one with a token spliced in is refused
// by its status alone.
TEST_F(TimestampTest, ResponseStatus) {
  ASSERT_TRUE(Tsa().Stamp("msg.bin", "-md5", true, "md5.tsr"));  // md5 is not accepted: a rejection
  const Bytes genuine = Tsa().Read("msg.tsr");
  // TimeStampResp ::= SEQUENCE { PKIStatusInfo SEQUENCE { INTEGER status } ... }
  ASSERT_GE(genuine.size(), 9u);
  // The outer SEQUENCE has a four-byte header, so bytes 4 to 8 are the status SEQUENCE holding a
  // one-byte INTEGER. Byte 8 is the status value that withStatus overwrites.
  ASSERT_EQ(Bytes(genuine.begin() + 4, genuine.begin() + 9), (Bytes{0x30, 0x03, 0x02, 0x01, 0x00}));
  auto withStatus = [&genuine](uint8_t status) {
    Bytes b = genuine;
    b[8] = status;
    return b;
  };
  struct Case {
    const char* name;
    Bytes der;
    uint32_t result;
  };
  // Status 1 is accepted. Statuses 2 and 3 are refused even though the token itself is intact.
  const Case cases[] = {
      {"openssl rejection", Tsa().Read("md5.tsr"), 0x81000006u},
      {"granted with modifications", withStatus(1), 0u},
      {"rejection with a token", withStatus(2), 0x81000006u},
      {"waiting with a token", withStatus(3), 0x81000006u},
  };
  for (const Case& c : cases) {
    CTimestamp ts;
    EXPECT_EQ(ts.decode(c.der.data(), static_cast<uint32_t>(c.der.size())), c.result) << c.name;
  }
}

// All three signing calls return 0x81000005 and leave the decoded response in place, as the
// unchanged get_timestamp length shows.
TEST_F(TimestampTest, SignIsNotOfferedAndKeepsTheResponse) {
  CTimestamp ts;
  ASSERT_EQ(Decode(ts, "msg.tsr"), 0u);
  const Bytes data = {1, 2, 3};
  EXPECT_EQ(ts.sign(u"http://tsa.test", data, 0x800, u"", {}), 0x81000005u);
  EXPECT_EQ(ts.signMessage(u"http://tsa.test", data, 0x800, u"", {}), 0x81000005u);
  EXPECT_EQ(ts.signFile(u"http://tsa.test", u"/etc/hostname", 0x800, u"", {}), 0x81000005u);
  uint32_t length = 0;
  EXPECT_EQ(ts.get_timestamp(nullptr, &length), 0u);
  EXPECT_EQ(length, Tsa().Read("msg.tsr").size());
}

// A flag combines a digest part with a key part: 0x800 SHA-256 with 0x1 RSA gives 0x801, and
// 0x4000 SM3 with 0x2 SM2 gives 0x4002. ecdsa-with-SHA256 and unknown OIDs map to 0, still with
// success.
TEST(ConvertOpenSSLAlgToVELK, Table) {
  struct Case {
    const char* oid;
    uint32_t flag;
  };
  const Case cases[] = {
      {"1.2.840.113549.2.5", 0x200},      // md5
      {"1.2.840.113549.1.1.1", 0x1},      // rsaEncryption
      {"1.2.840.113549.1.1.4", 0x201},    // md5WithRSAEncryption
      {"1.3.14.3.2.3", 0x201},            // OIW md5WithRSA
      {"1.3.14.3.2.26", 0x400},           // sha1
      {"1.2.840.113549.1.1.5", 0x401},    // sha1WithRSAEncryption
      {"1.3.14.3.2.29", 0x401},           // OIW sha1WithRSA
      {"1.2.840.113549.1.1.11", 0x801},   // sha256WithRSAEncryption
      {"1.2.840.113549.1.1.12", 0x1001},  // sha384WithRSAEncryption
      {"1.2.840.113549.1.1.13", 0x2001},  // sha512WithRSAEncryption
      {"2.16.840.1.101.3.4.2.1", 0x800},  // sha256
      {"2.16.840.1.101.3.4.2.2", 0x1000},
      {"2.16.840.1.101.3.4.2.3", 0x2000},
      {"1.2.156.10197.1.401", 0x4000},  // SM3
      {"1.2.156.10197.1.301", 0x2},     // SM2
      {"1.2.156.10197.1.501", 0x4002},  // SM2 with SM3
      {"1.2.840.10045.4.3.2", 0},       // ecdsa-with-SHA256
      {"1.2.3.4.5", 0},
  };
  for (const Case& c : cases) {
    velk::OpenSslPtr<X509_ALGOR, X509_ALGOR_free> alg(X509_ALGOR_new());
    ASN1_OBJECT* object = OBJ_txt2obj(c.oid, 1);
    ASSERT_NE(object, nullptr) << c.oid;
    // X509_ALGOR_set0 takes ownership of object, so freeing alg also frees it.
    ASSERT_EQ(X509_ALGOR_set0(alg.get(), object, V_ASN1_UNDEF, nullptr), 1);
    // Starting from 0xDEAD shows that the conversion really writes the flag, including a 0.
    uint32_t flag = 0xDEAD;
    EXPECT_EQ(CTimestamp::_ConvertOpenSSLAlgToVELK(alg.get(), &flag), 0u) << c.oid;
    EXPECT_EQ(flag, c.flag) << c.oid;
  }
  uint32_t flag = 0;
  EXPECT_EQ(CTimestamp::_ConvertOpenSSLAlgToVELK(nullptr, &flag), 0x81000004u);
  velk::OpenSslPtr<X509_ALGOR, X509_ALGOR_free> alg(X509_ALGOR_new());
  EXPECT_EQ(CTimestamp::_ConvertOpenSSLAlgToVELK(alg.get(), nullptr), 0x81000004u);
}

}  // namespace
}  // namespace tessmoor::tstest
