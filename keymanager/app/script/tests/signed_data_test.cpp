// The signed-data object as a page uses it: P1 and P7 signatures made by
// the openssl tool, loaded, read and verified over text, the content inside,
// streams of 1 MiB and 2 MiB, and digests, with and without a certificate
// object; signing a digest is refused rather than faked.
#include "app/script/velk_signed_data.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "app/script/script_object.h"
#include "app/script/signed_data_handles.h"
#include "foundation/support/base64.h"
#include "foundation/testkit/openssl_run.h"
#include "data_page_calls.h"
#include "script_fixture.h"

namespace {

using namespace tessmoor::script;
using script_test::ClassNamed;
using script_test::MemoryStream;
using script_test::PageCall;
using script_test::StandInCertificate;
using script_test::Str;
using script_test::Text;
using script_test::U4;
using tessmoor::testkit::OpenSslTool;
using velk::ComPtr;
using velk::Variant;
using Bytes = std::vector<uint8_t>;

// Casts a raw 32-bit code to HRESULT, so the expected failure codes, all above 0x7FFFFFFF, can be
// written as unsigned hex literals and compared with call results.
constexpr HRESULT Hr(uint32_t v) { return static_cast<HRESULT>(v); }

// Gives the random payloads for the 1 MiB and 2 MiB stream cases, so each run signs and verifies
// different bytes; n must fit in an int for RAND_bytes.
Bytes Random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// The fixture makes one RSA-2048 certificate and every signature file with the openssl tool once
// for the whole suite, while each test gets a fresh signed-data object and a certificate object
// over that same certificate.
class SignedDataTest : public script_test::FreshRoot {
 protected:
  // Runs once before all tests; each ASSERT returns from this function, so nothing after a failed
  // step is made and the tests that read the missing files fail.
  static void SetUpTestSuite() {
    cli_ = std::make_unique<OpenSslTool>();
    ASSERT_TRUE(cli_->ok());
    ASSERT_TRUE(tessmoor::testkit::MakeRsaCertificate(*cli_, "rsa", 2048));
    // cms -signer takes the certificate in PEM, so the DER certificate made above is converted
    // once and both forms are kept.
    ASSERT_TRUE(cli_->Run({"x509", "-inform", "DER", "-in", "rsa.der", "-out", "rsa.pem"}));
    const std::string text = "signed text";
    cli_->Write("text.bin", Bytes(text.begin(), text.end()));
    // 0x100000 is 1 MiB and 0x200000 is 2 MiB of random bytes.
    cli_->Write("1m.bin", Random(0x100000));
    cli_->Write("2m.bin", Random(0x200000));
    for (const char* name : {"text", "1m", "2m"}) {
      const std::string in = std::string(name) + ".bin";
      // Without -nodetach, cms -sign makes detached signatures, so the .p7d files hold no content
      // and the data must be given again to Verify; -binary keeps line endings untouched, so the
      // digest covers exactly the bytes a stream later supplies.
      ASSERT_TRUE(cli_->Run({"cms", "-sign", "-binary", "-md", "sha256", "-in", in, "-signer", "rsa.pem", "-inkey",
                             "rsa.key", "-outform", "DER", "-out", std::string(name) + ".p7d"}));
    }
    // -nodetach embeds text.bin inside text.p7a, the attached form whose content get_Content
    // returns and which verifies when no text is given.
    ASSERT_TRUE(cli_->Run({"cms", "-sign", "-binary", "-nodetach", "-md", "sha256", "-in", "text.bin", "-signer",
                           "rsa.pem", "-inkey", "rsa.key", "-outform", "DER", "-out", "text.p7a"}));
    // A bare RSA signature over the SHA-256 digest of text.bin, with no certificate inside, which
    // is why the P1 test must pass a certificate object.
    ASSERT_TRUE(cli_->Run({"dgst", "-sha256", "-sign", "rsa.key", "-out", "text.p1", "text.bin"}));
  }
  static void TearDownTestSuite() { cli_.reset(); }
  void SetUp() override {
    FreshRoot::SetUp();
    // The argument is the page session the object belongs to: the hand-over test issues handles
    // for session 1 and makes objects with 1 and 2.
    object_ = CreateScriptObject(ClassNamed("VELKSignedData"), count_, SignedDataBehaviour(0));
    // holder_ gives this Base64 DER to the certificate object, so certificate_ carries the very
    // certificate that signed every file.
    holder_.base64 = tessmoor::Base64Encode(cli_->Read("rsa.der"));
    certificate_ = CreateScriptObject(ClassNamed("VELKCertificate"), count_, holder_.Behaviour());
  }
  HRESULT Load(const std::string& file) {
    // Hands a file to the object as a page would, Base64 text through FromString, and keeps only
    // the call's HRESULT.
    return PageCall(object_.get(), "FromString", {Str(tessmoor::Base64Encode(cli_->Read(file)))}).hr;
  }
  // Verify's result, and the verdict as "pass"/"fail".
  std::pair<HRESULT, std::string> Verify(Variant data, IDispatch* certificate) {
    // The second argument is always U4(3) and the last an empty string; only the data and the
    // certificate object vary between calls.
    auto r = PageCall(object_.get(), "Verify", {data, U4(3), Variant::Object(certificate), Str("")});
    // A result that is not VT_BOOL counts as fail, so callers read .first for the code and .second
    // for the verdict.
    return {r.hr, r.value->vt == VT_BOOL && r.value->boolVal == VARIANT_TRUE ? "pass" : "fail"};
  }

  // static inline, so the one tool and its working files outlive each test's fixture until
  // TearDownTestSuite.
  static inline std::unique_ptr<OpenSslTool> cli_;
  velk::ObjectCount count_;
  ComPtr<IDispatch> object_;
  StandInCertificate holder_;
  ComPtr<IDispatch> certificate_;
};

using Verdict = std::pair<HRESULT, std::string>;
// Success and a true verdict together; an S_OK call that returned false compares unequal.
const Verdict kPass{S_OK, "pass"};

TEST_F(SignedDataTest, AttachedP7ReadAndVerified) {
  ASSERT_EQ(Load("text.p7a"), S_OK);
  // Type 2 for this attached P7 file, against 1 for the bare P1 file further down.
  EXPECT_EQ(PageCall(object_.get(), "type", {}).value->ulVal, 2u);
  EXPECT_EQ(PageCall(object_.get(), "AlgId", {}).value->ulVal, 1u);
  EXPECT_EQ(Text(PageCall(object_.get(), "get_Content", {U4(3)})), "signed text");
  // ToString gives back the loaded bytes: its Base64 equals that of the file itself.
  EXPECT_EQ(Text(PageCall(object_.get(), "ToString", {})), tessmoor::Base64Encode(cli_->Read("text.p7a")));

  // The content inside, with the signer certificate inside (integrity
  // only) or with a certificate object.
  EXPECT_EQ(Verify(Str(""), nullptr), kPass);
  EXPECT_EQ(Verify(Str(""), certificate_.get()), kPass);
  // A text given is what is verified, not the content.
  EXPECT_EQ(Verify(Str("other text"), nullptr).second, "fail");
  EXPECT_EQ(Verify(Str("signed text"), nullptr), kPass);

  // The signer certificate handed to a certificate object.
  StandInCertificate empty;
  // Emptied first, so the check below shows that get_Certificate wrote the certificate into it.
  empty.base64.clear();
  ComPtr<IDispatch> target = CreateScriptObject(ClassNamed("VELKCertificate"), count_, empty.Behaviour());
  EXPECT_EQ(PageCall(object_.get(), "get_Certificate", {Variant::Object(target.get())}).hr, S_OK);
  // The certificate came from inside text.p7a, and it matches rsa.der because that is the key that
  // signed it.
  EXPECT_EQ(empty.base64, tessmoor::Base64Encode(cli_->Read("rsa.der")));
}

TEST_F(SignedDataTest, DetachedP7OverTextAndStreams) {
  ASSERT_EQ(Load("text.p7d"), S_OK);
  EXPECT_EQ(Verify(Str("signed text"), nullptr), kPass);
  auto content = PageCall(object_.get(), "get_Content", {U4(3)});
  EXPECT_EQ(content.hr, S_OK);
  // A detached signature holds no content: the call still succeeds, but returns no string.
  EXPECT_EQ(content.value->vt == VT_BSTR ? content.value->bstrVal : nullptr, nullptr);  // no string
  // No text and no content inside: the data must be given.
  EXPECT_EQ(Verify(Str(""), nullptr).first, Hr(0x81000004));

  for (const char* name : {"1m", "2m"}) {
    SCOPED_TRACE(name);
    // Each size is loaded as its own detached signature and verified over a memory stream holding
    // the same bytes.
    ASSERT_EQ(Load(std::string(name) + ".p7d"), S_OK);
    ComPtr<IStream> data = MemoryStream(cli_->Read(std::string(name) + ".bin"));
    EXPECT_EQ(Verify(Variant::Unknown(data.get()), nullptr), kPass);
    Bytes changed = cli_->Read(std::string(name) + ".bin");
    // Flipping the low bit of the last byte changes only the very end of the data, so a verifier
    // that stopped reading early would still pass it; the fail below shows that the whole stream
    // is read.
    changed.back() ^= 1;
    ComPtr<IStream> other = MemoryStream(changed);
    // Given with certificate_, so the fail comes from the data and not from a missing certificate.
    EXPECT_EQ(Verify(Variant::Unknown(other.get()), certificate_.get()).second, "fail");
  }
  ComPtr<IStream> empty = MemoryStream({});
  // An empty stream gets its own code, distinct from the one for an empty text with no content
  // inside.
  EXPECT_EQ(Verify(Variant::Unknown(empty.get()), nullptr).first, Hr(0x8100000F));
}

TEST_F(SignedDataTest, P1NeedsACertificateObject) {
  ASSERT_EQ(Load("text.p1"), S_OK);
  // Type 1 for the bare P1 signature.
  EXPECT_EQ(PageCall(object_.get(), "type", {}).value->ulVal, 1u);
  EXPECT_EQ(Verify(Str("signed text"), certificate_.get()), kPass);
  // Only the verdict is checked here; whether the call's code is S_OK is left open.
  EXPECT_EQ(Verify(Str("signed texT"), certificate_.get()).second, "fail");
  // A P1 carries no certificate, so without a certificate object the call is refused with the same
  // code as missing data, rather than answered with fail.
  EXPECT_EQ(Verify(Str("signed text"), nullptr).first, Hr(0x81000004));

  const std::string text = "signed text";
  Bytes digest(32);
  unsigned int length = 0;
  // EVP_Digest writes the 32-byte SHA-256 digest and sets length to 32.
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // Calls VerifyDigest with the digest as Base64, the value 0x800 and the certificate, and folds
  // the result the way Verify does.
  auto verifyDigest = [&](const Bytes& d, IDispatch* cert) {
    auto r = PageCall(object_.get(), "VerifyDigest",
                      {Str(tessmoor::Base64Encode(d)), U4(0x800), Variant::Object(cert)});
    return Verdict{r.hr, r.value->vt == VT_BOOL && r.value->boolVal == VARIANT_TRUE ? "pass" : "fail"};
  };
  EXPECT_EQ(verifyDigest(digest, certificate_.get()), kPass);
  Bytes other = digest;
  other[0] ^= 1;
  const Verdict wrong = verifyDigest(other, certificate_.get());
  // Unlike a changed text under Verify, a changed digest makes the call itself fail, and the
  // verdict is false as well.
  EXPECT_NE(wrong.first, S_OK);
  EXPECT_EQ(wrong.second, "fail");
  EXPECT_EQ(verifyDigest(digest, nullptr).first, Hr(0x81000004));
}

TEST_F(SignedDataTest, NothingHeldAndSigningADigestRefused) {
  // Before any load, every call that needs a held signature fails with the same code.
  EXPECT_EQ(PageCall(object_.get(), "ToString", {}).hr, Hr(0x8100000B));
  EXPECT_EQ(Verify(Str("x"), nullptr).first, Hr(0x8100000B));
  // An empty string and a string that is not Base64 give different codes.
  EXPECT_EQ(PageCall(object_.get(), "FromString", {Str("")}).hr, Hr(0x81000004));
  EXPECT_EQ(PageCall(object_.get(), "FromString", {Str("*")}).hr, Hr(0x81000010));
  // SignDigest is refused outright, even with a certificate and a well-formed Base64 digest.
  EXPECT_EQ(PageCall(object_.get(), "SignDigest",
                     {Variant::Object(certificate_.get()), Str("AAAA"), U4(0x800), U4(2), U4(0)})
                .hr,
            Hr(0x81000005));
  // Still nothing held: no signature was made.
  EXPECT_EQ(PageCall(object_.get(), "ToString", {}).hr, Hr(0x8100000B));
}

// A signature handed over by handle is taken once, and only by an object of
// the page session it was issued for; anything else changes nothing. 0 lets
// the held signature go, and a session's end withdraws what it left.
TEST_F(SignedDataTest, SetObjTakesAHandedOverSignatureOnce) {
  // Loads the file's raw DER into a native signature, where SetSignature returning 0 means it
  // loaded, and issues a handle for it in the given session; ownership moves to
  // IssueSignedDataHandle.
  const auto issue = [&](PageSession session, const std::string& file) {
    const Bytes bytes = cli_->Read(file);
    auto signature = std::make_unique<tessmoor::CSignedData>();
    EXPECT_EQ(signature->SetSignature(bytes.data(), static_cast<uint32_t>(bytes.size())), 0u);
    return IssueSignedDataHandle(session, std::move(signature));
  };
  ComPtr<IDispatch> mine = CreateScriptObject(ClassNamed("VELKSignedData"), count_, SignedDataBehaviour(1));
  ComPtr<IDispatch> theirs = CreateScriptObject(ClassNamed("VELKSignedData"), count_, SignedDataBehaviour(2));
  // Returns only the HRESULT of SetObj.
  const auto setObj = [](IDispatch* o, uint32_t h) { return PageCall(o, "SetObj", {U4(h)}).hr; };
  // The held signature as ToString's Base64 text.
  const auto held = [](IDispatch* o) { return Text(PageCall(o, "ToString", {})); };
  const std::string p1 = tessmoor::Base64Encode(cli_->Read("text.p1"));

  const uint32_t handle = issue(1, "text.p1");
  ASSERT_NE(handle, 0u);
  // The object of session 2 is refused and takes nothing, and the handle stays good for session 1
  // afterwards.
  EXPECT_EQ(setObj(theirs.get(), handle), Hr(0x81000004));
  EXPECT_EQ(PageCall(theirs.get(), "ToString", {}).hr, Hr(0x8100000B));
  ASSERT_EQ(setObj(mine.get(), handle), S_OK);
  EXPECT_EQ(held(mine.get()), p1);
  EXPECT_EQ(PageCall(mine.get(), "type", {}).value->ulVal, 1u);
  // Taken already, or never issued: the held signature stays.
  EXPECT_EQ(setObj(mine.get(), handle), Hr(0x81000004));
  // XOR with 0x5A5A5A5A gives a value other than the issued handle.
  EXPECT_EQ(setObj(mine.get(), handle ^ 0x5A5A5A5A), Hr(0x81000004));
  EXPECT_EQ(held(mine.get()), p1);

  // A second hand-over replaces the first.
  ASSERT_EQ(setObj(mine.get(), issue(1, "text.p7a")), S_OK);
  EXPECT_EQ(held(mine.get()), tessmoor::Base64Encode(cli_->Read("text.p7a")));
  EXPECT_EQ(Text(PageCall(mine.get(), "get_Content", {U4(3)})), "signed text");

  // What the session left untaken goes with it.
  const uint32_t left = issue(1, "text.p1");
  // Ending session 1 withdraws the untaken handle, so even an object of that session can no longer
  // take it.
  EndSession(1);
  EXPECT_EQ(setObj(mine.get(), left), Hr(0x81000004));

  // 0 returns the refused code, yet it releases what was held, so ToString then fails as if
  // nothing had been loaded.
  EXPECT_EQ(setObj(mine.get(), 0), Hr(0x81000004));
  EXPECT_EQ(PageCall(mine.get(), "ToString", {}).hr, Hr(0x8100000B));
}

}  // namespace
