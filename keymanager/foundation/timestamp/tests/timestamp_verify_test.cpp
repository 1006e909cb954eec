#include "timestamp_fixture.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

namespace tessmoor::tstest {
namespace {

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The response with one byte of its TSTInfo changed: the first byte of the
// pattern found after `from` becomes `to`.
Bytes Forge(const Bytes& der, const Bytes& pattern, size_t offset, uint8_t to) {
  Bytes forged = der;
  const auto at = std::search(forged.begin(), forged.end(), pattern.begin(), pattern.end());
  if (at == forged.end()) return {};
  at[static_cast<std::ptrdiff_t>(offset)] = to;
  return forged;
}

// genTime of a response in the form openssl ca takes dates (UTC YYMMDDHHMMSSZ).
std::string GenTimeForCa(CTimestamp& ts) {
  tm local{};
  if (ts.get_localTime(&local) != 0) return "";
  const time_t t = mktime(&local);
  tm utc{};
  gmtime_r(&t, &utc);
  char text[16] = {};
  strftime(text, sizeof text, "%y%m%d%H%M%SZ", &utc);
  return text;
}

TEST_F(TimestampTest, VerifiesWithDigestMessageAndFiles) {
  CTimestamp ts;
  ASSERT_EQ(Decode(ts, "msg.tsr"), 0u);
  const Bytes message = Tsa().Read("msg.bin");
  EXPECT_EQ(ts.verify({}), 0u);
  EXPECT_EQ(ts.verify(Digest(EVP_sha256(), message), {}), 0u);
  EXPECT_EQ(ts.verifyMessage(message, 0x800, {}, u"", {}), 0u);
  EXPECT_EQ(ts.verifyFile(Wide(Tsa().Path("msg.bin")), 0x800, {}, u"", {}), 0u);

  // Another imprint.
  Bytes other = Digest(EVP_sha256(), message);
  other[0] ^= 1;
  EXPECT_EQ(ts.verify(other, {}), 0x82000001u);
  EXPECT_EQ(ts.verify(Digest(EVP_sha1(), message), {}), 0x82000001u);
  EXPECT_EQ(ts.verifyMessage(Bytes{'x'}, 0x800, {}, u"", {}), 0x82000001u);
  // The right bytes under another algorithm's name still pass.
  EXPECT_EQ(ts.verifyMessage(message, 0x4000, {}, u"", {}), 0x82000001u);

  for (const char* file : {"f0", "f1023", "f1024", "f1m"}) {
    SCOPED_TRACE(file);
    CTimestamp f;
    ASSERT_EQ(Decode(f, std::string(file) + ".tsr"), 0u);
    EXPECT_EQ(f.verifyFile(Wide(Tsa().Path(std::string(file) + ".bin")), 0x800, {}, u"", {}), 0u);
    EXPECT_EQ(f.verifyFile(Wide(Tsa().Path("msg.bin")), 0x800, {}, u"", {}), 0x82000001u);
  }
}

TEST_F(TimestampTest, MessageAndFileRefusals) {
  CTimestamp ts;
  ASSERT_EQ(Decode(ts, "msg.tsr"), 0u);
  EXPECT_EQ(ts.verify(Bytes{}, {}), 0x81000004u);
  EXPECT_EQ(ts.verifyMessage({}, 0x800, {}, u"", {}), 0x81000004u);
  EXPECT_EQ(ts.verifyFile(u"", 0x800, {}, u"", {}), 0x81000004u);
  EXPECT_EQ(ts.verifyFile(Wide(Tsa().Path("missing.bin")), 0x800, {}, u"", {}), 0x8100005Cu);
  // A folder opens but cannot be read: a read error, not a digest of nothing.
  EXPECT_EQ(ts.verifyFile(Wide(Tsa().dir.path()), 0x800, {}, u"", {}), 0x8100005Fu);
  EXPECT_EQ(ts.verifyMessage(Tsa().Read("msg.bin"), 0x1234, {}, u"", {}), 0x81000011u);
}

// A genuine token with one digit of its genTime, or one byte of its
// imprint, changed: the signature over the signed attributes still holds,
// but their message digest no longer matches the content.
TEST_F(TimestampTest, ForgedTokenContentIsRefused) {
  const Bytes genuine = Tsa().Read("msg.tsr");
  const Bytes message = Tsa().Read("msg.bin");
  const Bytes imprint = Digest(EVP_sha256(), message);
  // GeneralizedTime of 15 characters: the last digit of the seconds.
  const Bytes genTimeTag = {0x18, 0x0F};
  const auto at = std::search(genuine.begin(), genuine.end(), genTimeTag.begin(), genTimeTag.end());
  ASSERT_NE(at, genuine.end());
  const uint8_t second = at[15];
  const Bytes forgedTime = Forge(genuine, genTimeTag, 15, second == '0' ? '1' : static_cast<uint8_t>(second - 1));
  Bytes forgedImprintValue = imprint;
  forgedImprintValue[0] ^= 0x55;
  const Bytes forgedImprint = Forge(genuine, imprint, 0, forgedImprintValue[0]);
  ASSERT_FALSE(forgedTime.empty());
  ASSERT_FALSE(forgedImprint.empty());
  WriteFile(Tsa().Path("forged-time.tsr"), forgedTime);
  EXPECT_TRUE(Tsa().OpenSslAccepts("msg.bin", "msg.tsr"));
  EXPECT_FALSE(Tsa().OpenSslAccepts("msg.bin", "forged-time.tsr"));

  CTimestamp ts;
  ASSERT_EQ(ts.decode(forgedTime.data(), static_cast<uint32_t>(forgedTime.size())), 0u);
  EXPECT_EQ(ts.verify({}), 0x82000003u);
  EXPECT_EQ(ts.verify(imprint, {}), 0x82000003u);
  ASSERT_EQ(ts.decode(forgedImprint.data(), static_cast<uint32_t>(forgedImprint.size())), 0u);
  EXPECT_EQ(ts.verify(forgedImprintValue, {}), 0x82000003u);

  // A changed signature value: the signature check's own code (an RSA
  // signature that does not open), through every form of verification.
  uint32_t length = 0;
  ASSERT_EQ(ts.decode(genuine.data(), static_cast<uint32_t>(genuine.size())), 0u);
  ASSERT_EQ(ts.get_signature(nullptr, &length), 0u);
  Bytes signature(length);
  ASSERT_EQ(ts.get_signature(signature.data(), &length), 0u);
  const Bytes badSignature = Forge(genuine, signature, 100, static_cast<uint8_t>(signature[100] ^ 1));
  ASSERT_EQ(ts.decode(badSignature.data(), static_cast<uint32_t>(badSignature.size())), 0u);
  EXPECT_EQ(ts.verify({}), 0x8100010Bu);
  EXPECT_EQ(ts.verify(imprint, {}), 0x8100010Bu);
  EXPECT_EQ(ts.verifyMessage(message, 0x800, {}, u"", {}), 0x8100010Bu);
}

// A genTime that does not convert is a failure, never one of the
// conversion's own small values, which would read as success to a script.
TEST_F(TimestampTest, UnconvertibleGenTimeIsAFailure) {
  const Bytes genTimeTag = {0x18, 0x0F};
  // Month 13.
  const Bytes forged = Forge(Forge(Tsa().Read("msg.tsr"), genTimeTag, 6, '1'), genTimeTag, 7, '3');
  ASSERT_FALSE(forged.empty());
  CTimestamp ts;
  ASSERT_EQ(ts.decode(forged.data(), static_cast<uint32_t>(forged.size())), 0u);
  tm local{};
  EXPECT_EQ(ts.get_localTime(&local), 0x81000006u);
  EXPECT_EQ(ts.verify({}), 0x81000006u);
}

TEST_F(TimestampTest, ServerCertificateStandsInForAMissingSignerCertificate) {
  ASSERT_TRUE(Tsa().IssueForTsaKey("noeku", "keyUsage=critical,digitalSignature\n", "200101000000Z", "491231000000Z"));
  ASSERT_TRUE(
      Tsa().IssueForTsaKey("expired", "extendedKeyUsage=critical,timeStamping\n", "200101000000Z", "210101000000Z"));
  // No authority key identifier: the root is found by the name alone.
  ASSERT_TRUE(Tsa().IssueForTsaKey("forged", "extendedKeyUsage=critical,timeStamping\nauthorityKeyIdentifier=none\n",
                                   "200101000000Z", "491231000000Z", &Tsa().forger));
  const Bytes tsa = Tsa().Read("tsa.der");
  struct Case {
    const char* name;
    Bytes serverCert;
    uint32_t result;
  };
  const Case cases[] = {
      {"none", {}, 0x81000004u},
      {"not a certificate", {0x30, 0x03, 0x02, 0x01, 0x00}, 0x8100000Eu},
      {"the signer's", tsa, 0u},
      {"without the time-stamping usage", Tsa().Read("noeku.der"), 0x82000007u},
      {"expired before the time", Tsa().Read("expired.der"), 0x82000002u},
      {"issued by a forger of the root's name", Tsa().Read("forged.der"), 0x82000004u},
  };
  CTimestamp ts;
  ASSERT_EQ(Decode(ts, "nocert.tsr"), 0u);
  uint32_t length = 0;
  EXPECT_EQ(ts.get_cert(nullptr, &length), 0x81000016u);
  for (const Case& c : cases) {
    EXPECT_EQ(ts.verify(c.serverCert), c.result) << c.name;
  }
  // With the signer's certificate in the token a given one is not used.
  CTimestamp withCert;
  ASSERT_EQ(Decode(withCert, "msg.tsr"), 0u);
  EXPECT_EQ(withCert.verify(Tsa().Read("noeku.der")), 0u);
  EXPECT_EQ(withCert.verify(Tsa().Read("expired.der")), 0u);
}

TEST_F(TimestampTest, GenTimeOnTheCertificateBoundsIsOutside) {
  CTimestamp ts;
  ASSERT_EQ(Decode(ts, "nocert.tsr"), 0u);
  const std::string genTime = GenTimeForCa(ts);
  ASSERT_EQ(genTime.size(), 13u);
  ASSERT_TRUE(Tsa().IssueForTsaKey("starts", "extendedKeyUsage=critical,timeStamping\n", genTime, "491231000000Z"));
  ASSERT_TRUE(Tsa().IssueForTsaKey("ends", "extendedKeyUsage=critical,timeStamping\n", "200101000000Z", genTime));
  EXPECT_EQ(ts.verify(Tsa().Read("starts.der")), 0x82000002u);
  EXPECT_EQ(ts.verify(Tsa().Read("ends.der")), 0x82000002u);
}

TEST_F(TimestampTest, SignerCertificateChain) {
  CTimestamp ts;
  ASSERT_EQ(Decode(ts, "msg.tsr"), 0u);
  // The root in the store, but its key not among the trusted ones.
  SetTrustedIssuerKeys({});
  EXPECT_EQ(ts.verify({}), 0x82000005u);
  // No issuer in any store.
  setenv("VELK_ROOT", (root_ + "-empty").c_str(), 1);
  EXPECT_EQ(ts.verify({}), 0x82000006u);
}

}  // namespace
}  // namespace tessmoor::tstest
