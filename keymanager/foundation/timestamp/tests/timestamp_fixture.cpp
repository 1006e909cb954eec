/*
 * Builds, once per test program, a scratch folder of authorities, certificates and time-stamp
 * responses for the time-stamp tests, and gives each test its own system root. Make chains every
 * openssl step with &&, so the first failure stops the rest, and records the outcome in ok; SetUp
 * asserts that flag before each test. Tsa keeps the result in a function-local static, so the
 * authority is made on first use and kept until the program ends. Stamp, IssueForTsaKey and
 * OpenSslAccepts all work on that folder and rely on the files Make puts there.
 */
#include "timestamp_fixture.h"

#include <filesystem>
#include <memory>

namespace tessmoor::tstest {
namespace {

// Settings for "openssl ts -reply". The serial is read from tsaserial in the scratch folder, and
// the accepted digests cover the sha1, sha256 and sm3 requests Make sends.
constexpr const char* kTsConfig =
    "[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\ndir = .\nserial = ./tsaserial\ncrypto_device = builtin\n"
    "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha1, sha256, sm3\naccuracy = secs:1\n"
    "ess_cert_id_chain = no\ness_cert_id_alg = sha1\n";

constexpr const char* kLongAgo = "200101000000Z";
constexpr const char* kFarAhead = "491231000000Z";

constexpr const char* kTsaExtensions =
    "keyUsage=critical,digitalSignature,nonRepudiation\nextendedKeyUsage=critical,timeStamping\n";

Authority* Make() {
  auto* a = new Authority();
  const std::string dir = a->dir.path();
  a->ok = WriteText(dir + "/ts.cnf", kTsConfig) && WriteText(dir + "/tsaserial", "01\n") &&
          a->root.Create(dir, "root", "rsa", "/CN=Test Root/O=Test") &&
          // Valid from long before the stamps, so that a stamp a second off is
          // still inside the validity.
          a->root.Issue("tsa", "/CN=Test TSA/O=Test", kTsaExtensions, kLongAgo, kFarAhead) &&
          a->forger.Create(dir, "forger", "rsa", "/CN=Test Root/O=Test") &&
          a->sm2.Create(dir, "sm2", "sm2", "/CN=Test SM2 Root/O=Test") &&
          a->sm2.Issue("tsa", "/CN=Test SM2 TSA/O=Test", kTsaExtensions, kLongAgo, kFarAhead) &&
          a->sm2.Issue("user", "/CN=Test SM2 User/O=Test", "keyUsage=digitalSignature\n") &&
          Sh(dir, "cp root/tsa.der tsa.der && cp root/tsa.pem tsa.pem && cp root/tsa.key.pem tsa.key.pem") &&
          Sh(dir,
             "printf 'the message' >msg.bin && : >f0.bin && head -c 1023 /dev/urandom >f1023.bin && "
             "head -c 1024 /dev/urandom >f1024.bin && head -c 1048577 /dev/urandom >f1m.bin") &&
          a->Stamp("msg.bin", "-sha256", true, "msg.tsr") && a->Stamp("msg.bin", "-sha256", false, "nocert.tsr") &&
          a->Stamp("msg.bin", "-sha1", true, "sha1.tsr") && a->Stamp("msg.bin", "-sm3", true, "sm3.tsr");
  // Stamps of an empty, a 1023-byte, a 1024-byte and a 1048577-byte random file. Once ok is false,
  // the remaining stamps are skipped.
  for (const char* f : {"f0", "f1023", "f1024", "f1m"}) {
    a->ok = a->ok && a->Stamp(std::string(f) + ".bin", "-sha256", true, std::string(f) + ".tsr");
  }
  // EXPECT only records the failure. The half-made authority is still returned, and SetUp's
  // assertion then fails each test.
  EXPECT_TRUE(a->ok) << "fixtures failed; see the cli.log files under " << dir;
  return a;
}

}  // namespace

bool Authority::IssueForTsaKey(const std::string& name, const std::string& extensions, const std::string& start,
                               const std::string& end, TestCa* ca) {
  TestCa& issuer = ca != nullptr ? *ca : root;
  std::string dates;
  if (!start.empty()) dates += " -startdate " + start;
  if (!end.empty()) dates += " -enddate " + end;
  // The request uses the TSA key one folder up, so every certificate made here is for the same key
  // as tsa.pem. The DER copy lands in the scratch folder.
  const std::string here = issuer.dir();
  return WriteText(here + "/" + name + ".ext", extensions) &&
         Sh(here,
            "openssl req -new -key ../tsa.key.pem -subj '/CN=Test TSA " + name + "/O=Test' -out " + name + ".csr") &&
         Sh(here, "openssl ca -batch -notext -config ca.conf -in " + name + ".csr -out " + name + ".pem -extfile " +
                      name + ".ext" + dates) &&
         Sh(here, "openssl x509 -in " + name + ".pem -outform DER -out ../" + name + ".der");
}

// Two steps: a query over the data with the digest option, kept as out.tsq, then a reply to it
// signed by tsa.pem under ts.cnf.
bool Authority::Stamp(const std::string& data, const std::string& digest, bool withCert, const std::string& out) {
  return Sh(dir.path(),
            "openssl ts -query -data " + data + " " + digest + (withCert ? " -cert" : "") + " -out " + out + ".tsq") &&
         Sh(dir.path(), "openssl ts -reply -config ts.cnf -queryfile " + out +
                            ".tsq -signer tsa.pem -inkey tsa.key.pem -out " + out);
}

bool Authority::OpenSslAccepts(const std::string& data, const std::string& response) {
  return Sh(dir.path(),
            "openssl ts -verify -data " + data + " -in " + response + " -CAfile root/ca.pem -untrusted tsa.pem");
}

Authority& Tsa() {
  // Made on the first call only. Every later call and test shares the same authority.
  static const std::unique_ptr<Authority> authority(Make());
  return *authority;
}

void TimestampTest::SetUp() {
  ASSERT_TRUE(Tsa().ok);
  // A new numbered folder per test, so stores written by earlier tests do not carry over.
  // VELK_ROOT is overwritten for the whole process.
  root_ = Tsa().dir / ("root-" + std::to_string(++roots_));
  std::filesystem::create_directories(root_);
  setenv("VELK_ROOT", root_.c_str(), 1);
  const Bytes rootDer = Tsa().root.File("ca.der");
  const Bytes sm2RootDer = Tsa().sm2.File("ca.der");
  x509test::AddToStore("ROOT", rootDer);
  x509test::AddToStore("ROOT", sm2RootDer);
  // Only the second list is filled, with the public keys of both roots. The first list stays
  // empty.
  SetTrustedIssuerKeys({{}, {x509test::KeyHex(rootDer), x509test::KeyHex(sm2RootDer)}});
}

}  // namespace tessmoor::tstest
