/*
 * Builds the authorities and certificates the X.509 tests read, using the openssl tool through
 * TestCa. It makes an RSA root whose leaves each carry one feature under test: name order and
 * text, multi-valued names, many extensions, a long distribution point, an oversized key, and past
 * and future windows. It also makes a second root key under the same name, and an SM2 root with an
 * uncompressed and a compressed leaf. Fixtures() builds all of this on its first call and returns
 * the same Pki afterwards.
 */
#include "x509_fixture.h"

namespace tessmoor::x509test {
namespace {

// The names leaf takes every extension the extension test reads back. The final line adds an
// unregistered OID holding a UTF8String, which comes back as its raw DER.
constexpr const char* kExtensions =
    "keyUsage=digitalSignature,nonRepudiation\n"
    "extendedKeyUsage=serverAuth,clientAuth,emailProtection\n"
    "basicConstraints=CA:FALSE\n"
    "subjectKeyIdentifier=hash\n"
    "authorityKeyIdentifier=keyid\n"
    "authorityInfoAccess=caIssuers;URI:http://ca.test/ca.cer\n"
    "nsCertType=client,email\n"
    "1.2.3.4=ASN1:UTF8String:hello\n";

// The Pki is returned even when a step fails, so the test that triggered the build still runs and
// reports its own failures next to this one.
Pki* Make() {
  auto* pki = new Pki();
  const std::string dir = pki->dir.path();
  TestCa& root = pki->root;
  // The && chain stops at the first failing step, so later fixtures are not made. The names
  // subject hides ", CN=evil" inside its OU value. The CRL point uses port 1 on loopback so that
  // revocation cannot be fetched.
  bool ok = root.Create(dir, "root", "rsa", "/CN=Test Root/O=Test") &&
            root.Issue("names", "/C=CN/ST=Beijing/L=Haidian/O=Test Org/OU=x, CN=evil/CN=Leaf One/emailAddress=a@b.cn",
                       std::string(kExtensions) +
                           DistributionPointLine("ldap://127.0.0.1:1/CN=CRL1,O=Test?certificateRevocationList"),
                       "", "", "rsa1024") &&
            root.Issue("dc", "/DC=com/DC=example/C=CN/CN=dc", "basicConstraints=critical,CA:TRUE,pathlen:2\n", "", "",
                       "ec") &&
            root.Issue("multi", "/CN=a+OU=b/O=Org",
                       "keyUsage=keyEncipherment,dataEncipherment,keyAgreement,decipherOnly\n"
                       "authorityKeyIdentifier=none\n",
                       "", "", "ec") &&
            root.Issue("nokeyusage", "/CN=nokeyusage", "2.5.29.10=DER:300703020780020103\n", "", "", "ec") &&
            root.Issue("longdp", "/CN=longdp",
                       DistributionPointLine("ldap://ldap.test/CN=" + std::string(700, 'x') + ",O=Test?c"), "", "",
                       "ec") &&
            root.Issue("big", "/CN=big", "keyUsage=digitalSignature\n", "", "", "rsa2064") &&
            root.Issue("expired", "/CN=expired", "keyUsage=digitalSignature\n", "200101000000Z", "210101000000Z", "ec") &&
            root.Issue("future", "/CN=future", "keyUsage=digitalSignature\n", "400101000000Z", "410101000000Z", "ec") &&
            pki->forger.Create(dir, "forger", "rsa", "/CN=Test Root/O=Test") &&
            pki->sm2.Create(dir, "sm2", "sm2", "/CN=Test SM2 Root/O=Test") &&
            pki->sm2.Issue("leaf", "/CN=sm2 leaf", "keyUsage=digitalSignature\n") &&
            pki->sm2.Issue("compressed", "/CN=sm2 compressed", "keyUsage=digitalSignature\n", "", "",
                           "sm2-compressed");
  // EXPECT rather than ASSERT: gtest's ASSERT macros can only be used in functions returning void.
  EXPECT_TRUE(ok) << "fixtures failed; see the cli.log files under " << dir;
  return pki;
}

}  // namespace

Pki& Fixtures() {
  // A function-local static is built once, on first use, even with concurrent callers. The
  // unique_ptr keeps the scratch directory alive until the program exits.
  static const std::unique_ptr<Pki> pki(Make());
  return *pki;
}

}  // namespace tessmoor::x509test
