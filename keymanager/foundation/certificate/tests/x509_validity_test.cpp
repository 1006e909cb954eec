// get_ValidType: validity windows, chains through the real stores to the
// trusted issuer keys, and the order in which the checks stop.
#include "x509_fixture.h"

namespace tessmoor::x509test {
namespace {

uint32_t Status(const Bytes& der, uint32_t flags, KeyManagerResult expectedResult = KMR_SUCCESS) {
  auto cert = Certificate(der);
  EXPECT_NE(cert, nullptr);
  uint32_t status = 0xDEAD;
  EXPECT_EQ(cert->get_ValidType(flags, &status), expectedResult);
  return status;
}

TEST_F(X509Test, ValidityWindows) {
  EXPECT_EQ(Status(Root("names.der"), CERT_CHECK_TIME), 0u);
  EXPECT_EQ(Status(Root("expired.der"), CERT_CHECK_TIME), CERT_STATUS_EXPIRED);
  EXPECT_EQ(Status(Root("future.der"), CERT_CHECK_TIME), CERT_STATUS_NOT_YET_VALID);
  // An expired certificate stops after the time check: no chain (it has no
  // issuer in the empty stores) and no revocation check.
  EXPECT_EQ(Status(Root("expired.der"), CERT_CHECK_TIME | CERT_CHECK_CHAIN | CERT_CHECK_CRL), CERT_STATUS_EXPIRED);
}

TEST_F(X509Test, ChainEndsInATrustedIssuerKey) {
  const Bytes root = Root("ca.der");
  AddToStore("ROOT", root);
  EXPECT_EQ(Status(Root("names.der"), CERT_CHECK_CHAIN), CERT_STATUS_UNTRUSTED_ISSUER);
  SetTrustedIssuerKeys({{}, {KeyHex(root)}});
  EXPECT_EQ(Status(Root("names.der"), CERT_CHECK_CHAIN | CERT_CHECK_TIME), 0u);
  // Case does not matter in the lists.
  std::string upper = KeyHex(root);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  SetTrustedIssuerKeys({{upper}, {}});
  EXPECT_EQ(Status(Root("names.der"), CERT_CHECK_CHAIN), 0u);
}

TEST_F(X509Test, NoIssuerInTheStores) {
  SetTrustedIssuerKeys({{KeyHex(Root("ca.der"))}, {}});
  EXPECT_EQ(Status(Root("names.der"), CERT_CHECK_CHAIN), CERT_STATUS_NO_ISSUER);
}

TEST_F(X509Test, ABadIssuerInMyWinsOverAGoodOneInRoot) {
  AddToStore("MY", Fixtures().forger.File("ca.der"));
  AddToStore("ROOT", Root("ca.der"));
  SetTrustedIssuerKeys({{}, {KeyHex(Root("ca.der")), KeyHex(Fixtures().forger.File("ca.der"))}});
  // Found by name alone (no authority key identifier): the first store's
  // candidate decides.
  EXPECT_EQ(Status(Root("multi.der"), CERT_CHECK_CHAIN), CERT_STATUS_BAD_SIGNATURE);
  // With one, the forger's certificate is no candidate at all.
  EXPECT_EQ(Status(Root("names.der"), CERT_CHECK_CHAIN), 0u);
}

TEST_F(X509Test, SelfIssuedCertificatesNeedATrustedOwnKey) {
  EXPECT_EQ(Status(Root("ca.der"), CERT_CHECK_CHAIN), CERT_STATUS_NO_ISSUER);
  SetTrustedIssuerKeys({{}, {KeyHex(Root("ca.der"))}});
  EXPECT_EQ(Status(Root("ca.der"), CERT_CHECK_CHAIN), 0u);
  // Its own signature is not what is checked: a self-issued certificate
  // under the same name and a trusted key passes on the key alone.
  SetTrustedIssuerKeys({{KeyHex(Fixtures().forger.File("ca.der"))}, {}});
  EXPECT_EQ(Status(Fixtures().forger.File("ca.der"), CERT_CHECK_CHAIN), 0u);
}

TEST_F(X509Test, Sm2ChainVerifiesWithTheDefaultIdentity) {
  AddToStore("CA", Sm2("ca.der"));
  SetTrustedIssuerKeys({{KeyHex(Sm2("ca.der"))}, {}});
  EXPECT_EQ(Status(Sm2("leaf.der"), CERT_CHECK_TIME | CERT_CHECK_CHAIN), 0u);
}

TEST_F(X509Test, RevocationThatCannotBeCheckedSays0x40) {
  // The distribution point names a port nobody listens on.
  AddToStore("ROOT", Root("ca.der"));
  SetTrustedIssuerKeys({{}, {KeyHex(Root("ca.der"))}});
  EXPECT_EQ(Status(Root("names.der"), CERT_CHECK_CHAIN | CERT_CHECK_CRL, KMR_FAILED), CERT_STATUS_REVOCATION_UNKNOWN);
  uint32_t status = 0;
  CX509Certificate empty;
  EXPECT_EQ(empty.get_ValidType(CERT_CHECK_TIME, &status), KMR_MISSING_STATE);
}

}  // namespace
}  // namespace tessmoor::x509test
