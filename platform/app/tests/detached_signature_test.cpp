/*
 * Tests the verdicts of VerifyBytes and VerifyDescriptor against a small PKI built once per suite
 * with the openssl command-line tool in a scratch directory. SetUpTestSuite writes the payloads
 * and certificates, Sign makes DER signatures on demand, and each table case names the verdict
 * expected from one kind of defect.
 */
#include "signature/detached_signature.h"

#include "foundation/testkit/openssl_cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace {

using tessmoor::testkit::ReadFile;
using tessmoor::testkit::ScratchDir;
using tessmoor::testkit::Sh;
using velk::signature::Verdict;

// A code-signing PKI made with the openssl tool: a root, a signer with the
// code-signing usage, one with only e-mail protection, one without any
// extended usage, and a root nobody trusts with a code signer of its own.
class DetachedSignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Created once for the whole suite and deleted in TearDownTestSuite, so keys are generated
    // only once.
    dir_ = new ScratchDir();
    const std::string& d = dir_->path();
    ASSERT_TRUE(Sh(d, "printf 'update payload\\n' > payload.bin"));
    // An empty file, to sign and verify zero bytes of content.
    ASSERT_TRUE(Sh(d, ": > empty.bin"));
    ASSERT_TRUE(MakeRoot("root"));
    ASSERT_TRUE(MakeRoot("other"));
    ASSERT_TRUE(MakeSigner("code", "root", "extendedKeyUsage=codeSigning"));
    ASSERT_TRUE(MakeSigner("mail", "root", "extendedKeyUsage=emailProtection"));
    // No extendedKeyUsage line at all, for the case where the extension is missing.
    ASSERT_TRUE(MakeSigner("plain", "root", "basicConstraints=CA:FALSE"));
    ASSERT_TRUE(MakeSigner("stranger", "other", "extendedKeyUsage=codeSigning"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static bool MakeRoot(const std::string& name) {
    // A self-signed certificate with a critical CA:TRUE, usable as a chain's root.
    return Sh(dir_->path(), "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name +
                                ".key -out " + name + ".pem -subj /CN=" + name +
                                " -days 30 -addext basicConstraints=critical,CA:TRUE");
  }
  static bool MakeSigner(const std::string& name, const std::string& ca, const std::string& ext) {
    const std::string& d = dir_->path();
    // Writes the extension line to a file, makes a key and request, then has the named CA sign it;
    // && stops at the first failing step.
    return Sh(d, "printf '" + ext + "\\n' > " + name + ".ext") &&
           Sh(d, "openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
                     ".csr -subj /CN=" + name) &&
           Sh(d, "openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                     ".key -CAcreateserial -days 30 -extfile " + name + ".ext -out " + name +
                     ".pem");
  }
  // Signs a file (payload.bin) as the update server's signing step would.
  static std::vector<uint8_t> Sign(const std::string& signer, const std::string& md = "sha256",
                                   const std::string& file = "payload.bin") {
    // The name carries signer, digest and file, so signatures made with different arguments never
    // overwrite each other.
    const std::string out = signer + "-" + md + "-" + file + ".sig";
    EXPECT_TRUE(Sh(dir_->path(), "openssl cms -sign -binary -md " + md + " -in " + file + " -signer " +
                                     signer + ".pem -inkey " + signer + ".key -outform DER -out " +
                                     out));
    return ReadFile(*dir_ / out);
  }
  static std::string Path(const std::string& name) { return *dir_ / name; }

  static ScratchDir* dir_;
};
ScratchDir* DetachedSignatureTest::dir_ = nullptr;

TEST_F(DetachedSignatureTest, VerdictsForEachKindOfSignature) {
  const auto payload = ReadFile(Path("payload.bin"));
  auto changed = payload;
  // Flipping the lowest bit of the first byte is enough for the signature to stop matching.
  changed[0] ^= 1;
  const auto good = Sign("code");
  const std::string anchors = Path("root.pem");
  // The message's digest set names an algorithm nobody knows; the signer's
  // own digest is still SHA-256.
  auto unknownDigest = good;
  const std::vector<uint8_t> sha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  // std::search finds only the first match, so only that occurrence is altered, in its last of
  // nine bytes; ASSERT_NE ends the test when the pattern is absent.
  const auto at = std::search(unknownDigest.begin(), unknownDigest.end(), sha256.begin(), sha256.end());
  ASSERT_NE(at, unknownDigest.end());
  at[8] = 0x7F;
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
    std::vector<uint8_t> signature;
    std::string anchors;
    Verdict verdict;
  } cases[] = {
      {"good", payload, good, anchors, Verdict::Valid},
      {"content changed", changed, good, anchors, Verdict::BadSignature},
      {"empty content", {}, Sign("code", "sha256", "empty.bin"), anchors, Verdict::Valid},
      {"empty content, payload's signature", {}, good, anchors, Verdict::BadSignature},
      {"unknown digest in the set", payload, unknownDigest, anchors, Verdict::BadSignature},
      {"untrusted root", payload, Sign("stranger"), anchors, Verdict::BadSignature},
      {"e-mail signer", payload, Sign("mail"), anchors, Verdict::WrongUsage},
      {"signer without usage", payload, Sign("plain"), anchors, Verdict::WrongUsage},
      {"sha-1", payload, Sign("code", "sha1"), anchors, Verdict::WrongDigest},
      {"not a signature", payload, payload, anchors, Verdict::Malformed},
      {"empty signature", payload, {}, anchors, Verdict::Malformed},
      {"no anchors file", payload, good, Path("none.pem"), Verdict::NoAnchors},
      {"anchors not PEM", payload, good, Path("payload.bin"), Verdict::NoAnchors},
  };
  // Each case reaches a different step of Verify: "sha-1" stops at the digest check, "untrusted
  // root" fails inside CMS_verify, "e-mail signer" passes it because the chain is checked for any
  // purpose and fails only the usage check, and "anchors not PEM" loads no certificate.
  for (const Case& c : cases) {
    EXPECT_EQ(velk::signature::VerifyBytes(c.content, c.signature, c.anchors), c.verdict)
        << c.name;
  }
}

TEST_F(DetachedSignatureTest, DescriptorIsReadFromItsStart) {
  const auto good = Sign("code");
  const int fd = ::open(Path("payload.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char skip[4];
  ASSERT_EQ(::read(fd, skip, sizeof skip), 4);  // a descriptor already read from
  // Still Valid, since VerifyDescriptor rewinds before reading.
  EXPECT_EQ(velk::signature::VerifyDescriptor(fd, good, Path("root.pem")), Verdict::Valid);
  // The same descriptor again: the caller can verify, then copy from it.
  EXPECT_EQ(velk::signature::VerifyDescriptor(fd, good, Path("root.pem")), Verdict::Valid);
  ::close(fd);
  // A negative descriptor is refused before any seek.
  EXPECT_EQ(velk::signature::VerifyDescriptor(-1, good, Path("root.pem")), Verdict::ReadError);
}

}  // namespace
