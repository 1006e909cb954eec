// The device object's signing members over an emulated token that the
// process's device manager lists: SM2 signatures made on the SKF side and
// RSA signatures made through the token's CryptoAPI provider on the PKCS#11
// side, handed to signed-data objects and checked with the openssl tool;
// verification through the token's session over text, streams, the content
// inside a signature and digests; the PIN prompt and the login around them.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "sign_fixture.h"

namespace {

using namespace device_test;

constexpr HRESULT kLengthOutOfRange = static_cast<HRESULT>(0x8100000Fu);

// SM2 signatures on the SKF side: the PIN is asked for each, the login ends
// with it, and openssl accepts text and stream signatures, a stream of
// exactly one block and one just past it included.
TEST_F(DeviceSignTest, Sm2SignaturesOfTextAndStreamsVerifyWithOpenssl) {
  Sm2Container("SM2BOX");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string text = "SM2 signed text";
  struct Case {
    const char* name;
    Variant data;
    Data message;
  };
  const Data oneBlock = Pattern(0x100000);
  const Data pastBlock = Pattern(0x100001);
  const Case cases[] = {
      {"text", Variant::Text(text), Data(text.begin(), text.end())},
      {"stream of one block", Stream(oneBlock), oneBlock},
      {"stream past one block", Stream(pastBlock), pastBlock},
  };
  size_t prompts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerPins(1);
    ASSERT_EQ(Sign(2, c.data, kSm2Id, 4, 0).hr, S_OK);
    EXPECT_EQ(PinPrompts(), ++prompts) << "each signature asks for the PIN";
    EXPECT_FALSE(script::LoggedInFor(*TheDevice(), 1)) << "the login ends with the signature";
    EXPECT_EQ(Call(signed_.get(), u"AlgId").Number(), 2u);
    EXPECT_EQ(Call(signed_.get(), u"type").Number(), 4u);
    EXPECT_TRUE(OpensslVerifiesSm2(c.message, HeldBytes()));
    EXPECT_FALSE(OpensslVerifiesSm2(Data{'x'}, HeldBytes())) << "the check can fail";
  }
  // An empty stream, data of another type and an unknown character set
  // sign nothing.
  AnswerPins(3);
  EXPECT_EQ(Sign(2, Stream(Data{}), kSm2Id, 4, 0).hr, kLengthOutOfRange);
  EXPECT_EQ(Sign(2, Variant::UInt32(5), kSm2Id, 4, 0).hr, kInvalidData);
  EXPECT_EQ(Call(device_.get(), u"Sign",
                 {Variant::UInt32(2), Variant::Text(text), Variant::UInt32(4), Variant::Text(kSm2Id),
                  Variant::UInt32(4), Variant::UInt32(0), Variant::Object(signed_.get())})
                .hr,
            kBadArgument);
  EXPECT_EQ(prompter_->Unanswered(), 0u);

  // A login made by the page beforehand is used and then ended.
  ASSERT_EQ(DeviceObjectTest::Verify(device_.get(), 1, kUserPin).hr, S_OK);
  const size_t before = prompter_->Transcript().size();
  EXPECT_EQ(Sign(2, Variant::Text(text), kSm2Id, 4, 0).hr, S_OK);
  EXPECT_EQ(prompter_->Transcript().size(), before);
  EXPECT_FALSE(script::LoggedInFor(*TheDevice(), 1));
}

// A stream is signed detached whatever the flags say: flags 3 keep the
// certificate and drop the content. The device verifies the detached
// signature over the stream and the attached one over the content inside.
TEST_F(DeviceSignTest, StreamsAreSignedDetachedAndVerifiedThroughTheToken) {
  Sm2Container("SM2BOX");
  ASSERT_NO_FATAL_FAILURE(Start());
  ComPtr<IDispatch> cert = TokenCertificate(2);
  const Data content = Pattern(3000);
  AnswerPins(2);
  ASSERT_EQ(Sign(2, Stream(content), kSm2Id, 2, VELK_SIGN_INCLUDE_CERT | VELK_SIGNATTACH_MSG).hr, S_OK);
  EXPECT_EQ(Call(signed_.get(), u"type").Number(), 2u);
  const Answer inside = Call(signed_.get(), u"get_Content", {Variant::UInt32(3)});
  EXPECT_EQ(inside.hr, S_OK);
  EXPECT_TRUE(inside.value->vt != VT_BSTR || SysStringLen(inside.value->bstrVal) == 0) << "no content inside";
  ComPtr<IDispatch> signer = New("VELKCertificate", 1);
  EXPECT_EQ(Call(signed_.get(), u"get_Certificate", {Variant::Object(signer.get())}).hr, S_OK);
  EXPECT_EQ(Call(signer.get(), u"ToString").Text(), Base64Encode(Der("SM2BOX"))) << "the certificate is included";
  const std::string detached = Held();

  EXPECT_TRUE(Passed(Verify(Stream(content), detached, kSm2Id, cert.get())));
  Data altered = content;
  altered[1234] ^= 1;
  const Answer wrong = Verify(Stream(altered), detached, kSm2Id, cert.get());
  EXPECT_FALSE(Passed(wrong)) << std::hex << wrong.hr;

  // Text signed with the content attached: Verify without data reads the
  // content inside; text given instead is what is verified.
  const std::string text = "attached SM2 text";
  ASSERT_EQ(Sign(2, Variant::Text(text), kSm2Id, 2, VELK_SIGN_INCLUDE_CERT | VELK_SIGNATTACH_MSG).hr, S_OK);
  EXPECT_EQ(Call(signed_.get(), u"get_Content", {Variant::UInt32(3)}).Text(), text);
  const std::string attached = Held();
  EXPECT_TRUE(Passed(Verify(Variant(), attached, kSm2Id, cert.get())));
  EXPECT_TRUE(Passed(Verify(Variant::Text(text), attached, kSm2Id, cert.get())));
  EXPECT_FALSE(Passed(Verify(Variant::Text("other text"), attached, kSm2Id, cert.get())));
  // Verification needs no PIN and leaves the login alone.
  EXPECT_EQ(PinPrompts(), 2u);
  EXPECT_EQ(prompter_->Unanswered(), 0u);

  // A certificate object that holds nothing, or none at all.
  ComPtr<IDispatch> unbound = New("VELKCertificate", 1);
  EXPECT_EQ(Verify(Variant::Text(text), attached, kSm2Id, unbound.get()).hr, kBadArgument);
  EXPECT_EQ(Verify(Variant::Text(text), attached, kSm2Id, nullptr).hr, kBadArgument);
  // A certificate object of another page session is not this page's.
  ComPtr<IDispatch> enumerator = New("VELKCertificateEnum", 2);
  ASSERT_EQ(Call(enumerator.get(), u"EnumCert",
                 {Variant::UInt32(1), Variant::UInt32(0xFFFFFFFF), Variant::UInt32(2), Variant::UInt32(0)})
                .hr,
            S_OK);
  ComPtr<IDispatch> theirs = New("VELKCertificate", 2);
  ASSERT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(theirs.get())}).hr, S_OK);
  EXPECT_EQ(Verify(Variant::Text(text), attached, kSm2Id, theirs.get()).hr, kBadArgument);
}

// Cancelling the PIN prompt ends the signature with 0x81000007 and gives
// the signed-data object nothing; the session it opened is closed, so the
// next signature opens its own and succeeds.
TEST_F(DeviceSignTest, CancellingThePinPromptEndsTheSignature) {
  Sm2Container("SM2BOX");
  ASSERT_NO_FATAL_FAILURE(Start());
  prompter_->Add(ScriptedAnswer::Cancel(PromptKind::Pin));
  EXPECT_EQ(Sign(2, Variant::Text("text"), kSm2Id, 4, 0).hr, kCancelled);
  EXPECT_EQ(Call(signed_.get(), u"ToString").hr, kUnbound);
  EXPECT_FALSE(script::LoggedInFor(*TheDevice(), 1));
  AnswerPins(1);
  EXPECT_EQ(Sign(2, Variant::Text("text"), kSm2Id, 4, 0).hr, S_OK);
  EXPECT_TRUE(OpensslVerifiesSm2(Data{'t', 'e', 'x', 't'}, HeldBytes()));
}

// Without a signing certificate of the algorithm nothing is signed and no
// PIN is asked; arguments the page got wrong fail before the token.
TEST_F(DeviceSignTest, WhatCannotBeSigned) {
  HCONTAINER c = CreateContainer("EXCHONLY");
  ASSERT_NO_FATAL_FAILURE(ImportSm2Exchange(c, "EXCHONLY"));
  ASSERT_NO_FATAL_FAILURE(Start());
  const Answer none = Sign(2, Variant::Text("text"), kSm2Id, 4, 0);
  EXPECT_NE(none.hr, S_OK);
  EXPECT_EQ(PinPrompts(), 0u);
  EXPECT_EQ(Call(signed_.get(), u"ToString").hr, kUnbound);

  const Answer nullTarget = Call(device_.get(), u"Sign",
                                 {Variant::UInt32(2), Variant::Text("text"), Variant::UInt32(3), Variant::Text(kSm2Id),
                                  Variant::UInt32(4), Variant::UInt32(0), Variant::Object(nullptr)});
  EXPECT_EQ(nullTarget.hr, kBadArgument);
  EXPECT_EQ(SignDigest(2, {}, 0, 4, 0).hr, kBadArgument) << "no digest";
  EXPECT_EQ(VerifyDigest({}, 0, "AAAA", nullptr).hr, kBadArgument);
  EXPECT_EQ(VerifyDigest(Data(32, 1), 0, "", nullptr).hr, kBadArgument);
}

// A digest signed with digest algorithm 0 is signed as the certificate's
// own digest (SM3 here); the bare DER form verifies with openssl, and the
// device verifies a PKCS#7 one with the signer certificate it carries.
TEST_F(DeviceSignTest, DigestsSignedAndVerified) {
  Sm2Container("SM2BOX");
  ASSERT_NO_FATAL_FAILURE(Start());
  const Data digest = Pattern(32);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "digest.bin", digest));

  AnswerPins(1);
  ASSERT_EQ(SignDigest(2, digest, 0, 4, 0).hr, S_OK);
  EXPECT_EQ(Call(signed_.get(), u"type").Number(), 4u);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "digest.sig", HeldBytes()));
  EXPECT_TRUE(testkit::Sh(dir_.path(),
                          "openssl pkeyutl -verify -pubin -inkey SM2BOX.pub.pem -in digest.bin -sigfile digest.sig"));
  EXPECT_FALSE(script::LoggedInFor(*TheDevice(), 1));

  AnswerPins(1);
  ASSERT_EQ(SignDigest(2, digest, 0, 2, VELK_SIGN_INCLUDE_CERT).hr, S_OK);
  EXPECT_EQ(PinPrompts(), 2u);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "digest.p7", HeldBytes()));
  EXPECT_NE(testkit::ShOut(dir_.path(), "openssl asn1parse -inform DER -in digest.p7").find(":sm3"), std::string::npos)
      << "the certificate's digest";
  const std::string p7 = Held();

  // Without a certificate object the signer certificate inside is used.
  EXPECT_TRUE(Passed(VerifyDigest(digest, 0, p7, nullptr)));
  ComPtr<IDispatch> cert = TokenCertificate(2);
  EXPECT_TRUE(Passed(VerifyDigest(digest, ALG_DIGEST_SM3, p7, cert.get())));
  Data other = digest;
  other[0] ^= 0x80;
  const Answer wrong = VerifyDigest(other, 0, p7, nullptr);
  EXPECT_NE(wrong.hr, S_OK);
  EXPECT_FALSE(Passed(wrong));
  // A bare signature carries no certificate: one must be given.
  ComPtr<IDispatch> unbound = New("VELKCertificate", 1);
  EXPECT_EQ(VerifyDigest(digest, 0, Base64Encode(testkit::ReadFile(dir_ / "digest.sig")), unbound.get()).hr,
            kBadArgument);
  EXPECT_TRUE(Passed(VerifyDigest(digest, ALG_DIGEST_SM3, Base64Encode(testkit::ReadFile(dir_ / "digest.sig")),
                                  cert.get())));
  EXPECT_EQ(PinPrompts(), 2u) << "verification asks for no PIN";
}

// A signature handed to a signed-data object of another page session is
// refused by it, and the signature is not left behind for anyone.
TEST_F(DeviceSignTest, ASignatureGoesOnlyToThisPagesObject) {
  Sm2Container("SM2BOX");
  ASSERT_NO_FATAL_FAILURE(Start());
  ComPtr<IDispatch> theirs = New("VELKSignedData", 2);
  AnswerPins(1);
  EXPECT_EQ(Sign(2, Variant::Text("text"), kSm2Id, 4, 0, theirs.get()).hr, kBadArgument);
  EXPECT_EQ(Call(theirs.get(), u"ToString").hr, kUnbound);
}

// ---- RSA through the token's CryptoAPI provider ----

/* The token's RSA keys are reached through "LQT Corvane CSP" (Grisholt over
 * Dornfel over Pemberx) as an installer registers it; the provider's PIN
 * dialogs are answered by the scripted dialog library. The RSA certificate
 * comes from an RSA authority, so its digest is SHA-256. */
// The device's RSA signatures in P1 and P7 form verify with openssl and
// through the token; the key manager shows no PIN dialog for RSA signing.
TEST_F(DeviceRsaSignTest, RsaSignaturesVerifyWithOpensslAndThroughTheToken) {
  ASSERT_NO_FATAL_FAILURE(RsaSigner("RSABOX"));
  ASSERT_NO_FATAL_FAILURE(Start());
  ComPtr<IDispatch> cert = TokenCertificate(1);
  const std::string text = "RSA signed text";
  ASSERT_TRUE(testkit::WriteFile(dir_ / "text.bin", Data(text.begin(), text.end())));

  ASSERT_EQ(Sign(1, Variant::Text(text), "", 1, 0).hr, S_OK);
  EXPECT_EQ(Call(signed_.get(), u"AlgId").Number(), 1u);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "p1.sig", HeldBytes()));
  EXPECT_TRUE(Openssl("openssl dgst -sha256 -verify RSABOX.pub.pem -signature p1.sig text.bin"));
  const std::string p1 = Held();
  EXPECT_TRUE(Passed(Verify(Variant::Text(text), p1, "", cert.get())));
  // A signature that does not match is a verdict, not a failure.
  EXPECT_TRUE(Failed(Verify(Variant::Text("other text"), p1, "", cert.get())));

  // P7 with the content: openssl reads it back; the token verifies the
  // content inside and pays no heed to data given beside it.
  ASSERT_EQ(Sign(1, Variant::Text(text), "", 2, VELK_SIGN_INCLUDE_CERT | VELK_SIGNATTACH_MSG).hr, S_OK);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "attached.p7", HeldBytes()));
  EXPECT_TRUE(Openssl("openssl cms -verify -binary -inform DER -in attached.p7 -CAfile rsaca.pem -purpose any "
                      "-out attached.out"));
  EXPECT_NE(testkit::ShOut(dir_.path(), "openssl asn1parse -inform DER -in attached.p7").find(":sha256"),
            std::string::npos)
      << "the digest of the certificate's own signature";
  EXPECT_EQ(testkit::ReadFile(dir_ / "attached.out"), Data(text.begin(), text.end()));
  const std::string attached = Held();
  EXPECT_TRUE(Passed(Verify(Variant(), attached, "", cert.get())));
  EXPECT_TRUE(Passed(Verify(Variant::Text("ignored"), attached, "", cert.get())));

  // P7 detached over a stream of exactly one block.
  const Data block = Pattern(0x100000);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "block.bin", block));
  ASSERT_EQ(Sign(1, Stream(block), "", 2, VELK_SIGN_INCLUDE_CERT | VELK_SIGNATTACH_MSG).hr, S_OK);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "block.p7", HeldBytes()));
  EXPECT_NE(testkit::ShOut(dir_.path(), "openssl asn1parse -inform DER -in block.p7").find(":sha256"),
            std::string::npos);
  EXPECT_TRUE(Openssl("openssl cms -verify -binary -inform DER -in block.p7 -content block.bin -CAfile rsaca.pem "
                      "-purpose any -out /dev/null"));
  const std::string detached = Held();
  EXPECT_TRUE(Passed(Verify(Stream(block), detached, "", cert.get())));
  Data altered = block;
  altered.back() ^= 1;
  EXPECT_FALSE(Passed(Verify(Stream(altered), detached, "", cert.get())));

  EXPECT_TRUE(prompter_->Transcript().empty()) << "RSA keys are guarded by the provider's own dialog";
}

// An RSA digest is signed on the token's PKCS#11 side after the key
// manager's own PIN prompt: a login through the device reaches that side
// too. The bare signature verifies with openssl over the DigestInfo of the
// certificate's digest, the P7 one through the token without a
// certificate object.
TEST_F(DeviceRsaSignTest, RsaDigestsAreSignedAfterThePrompt) {
  ASSERT_NO_FATAL_FAILURE(RsaSigner("RSABOX"));
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string text = "digest of this";
  ASSERT_TRUE(testkit::WriteFile(dir_ / "text.bin", Data(text.begin(), text.end())));
  ASSERT_TRUE(Openssl("openssl dgst -sha256 -binary -out digest.bin text.bin"));
  const Data digest = testkit::ReadFile(dir_ / "digest.bin");
  ASSERT_EQ(digest.size(), 32u);

  AnswerPins(1);
  ASSERT_EQ(SignDigest(1, digest, 0, 1, 0).hr, S_OK);
  EXPECT_EQ(PinPrompts(), 1u);
  EXPECT_FALSE(script::LoggedInFor(*TheDevice(), 1));
  ASSERT_TRUE(testkit::WriteFile(dir_ / "digest.sig", HeldBytes()));
  EXPECT_TRUE(Openssl("openssl dgst -sha256 -verify RSABOX.pub.pem -signature digest.sig text.bin"));

  AnswerPins(1);
  ASSERT_EQ(SignDigest(1, digest, ALG_DIGEST_SHA256, 2, VELK_SIGN_INCLUDE_CERT).hr, S_OK);
  EXPECT_EQ(PinPrompts(), 2u);
  // The token's PKCS#11 library verifies for a logged-in user only, and the
  // signature's login ended with it: the page logs in first.
  ASSERT_EQ(Call(device_.get(), u"VerifyPIN", {Variant::UInt32(1), Variant::Text(kUserPin)}).hr, S_OK);
  EXPECT_TRUE(Passed(VerifyDigest(digest, 0, Held(), nullptr)));
}

// The signed-data object signs through the provider and container of the
// certificate object's token certificate; an SM2 certificate or one that
// is not bound is refused, and a failed signature keeps the held one.
TEST_F(DeviceRsaSignTest, TheSignedDataObjectSignsThroughTheCertificatesProvider) {
  ASSERT_NO_FATAL_FAILURE(RsaSigner("RSABOX"));
  Sm2Container("SM2BOX");
  ASSERT_NO_FATAL_FAILURE(Start());
  ComPtr<IDispatch> rsa = TokenCertificate(1);
  ComPtr<IDispatch> sm2 = TokenCertificate(2);
  const auto sign = [&](IDispatch* cert, const Variant& data, ULONG signType, ULONG flags) {
    return Call(signed_.get(), u"Sign",
                {Variant::Object(cert), data, Variant::UInt32(3), Variant::Text(""), Variant::UInt32(0),
                 Variant::UInt32(signType), Variant::UInt32(flags)})
        .hr;
  };
  const std::string text = "signed by the provider";
  ASSERT_TRUE(testkit::WriteFile(dir_ / "text.bin", Data(text.begin(), text.end())));
  ASSERT_EQ(sign(rsa.get(), Variant::Text(text), 1, 0), S_OK);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "p1.sig", HeldBytes()));
  EXPECT_TRUE(Openssl("openssl dgst -sha256 -verify RSABOX.pub.pem -signature p1.sig text.bin"));

  // A stream with the attach flag gives a detached signature.
  const Data block = Pattern(0x100000);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "block.bin", block));
  ASSERT_EQ(sign(rsa.get(), Stream(block), 2, VELK_SIGN_INCLUDE_CERT | VELK_SIGNATTACH_MSG), S_OK);
  const Answer inside = Call(signed_.get(), u"get_Content", {Variant::UInt32(3)});
  EXPECT_EQ(inside.hr, S_OK);
  EXPECT_TRUE(inside.value->vt != VT_BSTR || SysStringLen(inside.value->bstrVal) == 0);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "block.p7", HeldBytes()));
  EXPECT_TRUE(Openssl("openssl cms -verify -binary -inform DER -in block.p7 -content block.bin -CAfile rsaca.pem "
                      "-purpose any -out /dev/null"));
  const std::string held = Held();

  ComPtr<IDispatch> unbound = New("VELKCertificate", 1);
  EXPECT_EQ(sign(sm2.get(), Variant::Text(text), 1, 0), kBadArgument);
  EXPECT_EQ(sign(unbound.get(), Variant::Text(text), 1, 0), kBadArgument);
  EXPECT_EQ(sign(nullptr, Variant::Text(text), 1, 0), kBadArgument);
  EXPECT_EQ(sign(rsa.get(), Variant::UInt32(5), 1, 0), kInvalidData);
  // A certificate loaded from text has no container to sign with.
  ComPtr<IDispatch> loaded = New("VELKCertificate", 1);
  ASSERT_EQ(Call(loaded.get(), u"FromString", {Variant::Text(Base64Encode(Der("RSABOX")))}).hr, S_OK);
  EXPECT_EQ(sign(loaded.get(), Variant::Text(text), 1, 0), kBadArgument);
  EXPECT_EQ(Held(), held) << "failed signatures keep the held one";
}

// ---- the self-test ----

// The self-test finds the token's certificate of each algorithm and usage
// through the object's own members and passes: SM2 asks for the PIN once
// to sign and twice for an envelope made and opened (each operation ends
// the login), RSA only through the provider's own dialogs.
// A page's next signature sends the token only what signing needs: the
// container is not opened nor its certificate read again (the token's list
// has it), and a PIN given to the key manager is verified once.
TEST_F(DeviceRsaSignTest, ASignatureSendsTheTokenOnlyWhatSigningNeeds) {
  ASSERT_NO_FATAL_FAILURE(RsaSigner("RSABOX"));
  Sm2Container("SM2BOX");
  ASSERT_NO_FATAL_FAILURE(Start());
  // The instruction bytes the card received during `call`.
  auto commands = [&](const std::function<HRESULT()>& call) {
    sim_.enableTrace(kReader);
    EXPECT_EQ(call(), S_OK);
    std::vector<uint8_t> ins;
    for (const tokensim::testkit::TraceLine& line : sim_.trace(kReader)) {
      if (line.direction == '>' && line.bytes.size() >= 2) ins.push_back(line.bytes[1]);
    }
    std::filesystem::remove(sim_.dir() / (kReader + ".trace"));
    return ins;
  };
  constexpr uint8_t kVerifyPin = 0x18;
  constexpr uint8_t kOpenApplication = 0x26;
  constexpr uint8_t kOpenContainer = 0x42;
  constexpr uint8_t kEnumContainer = 0x46;
  constexpr uint8_t kContainerInfo = 0x4A;
  constexpr uint8_t kExportCertificate = 0x4E;
  auto count = [](const std::vector<uint8_t>& ins, uint8_t what) { return std::count(ins.begin(), ins.end(), what); };

  const std::string text = "text to sign";
  ASSERT_EQ(Sign(1, Variant::Text(text), "", 1, 0).hr, S_OK);
  const std::vector<uint8_t> rsa = commands([&] { return Sign(1, Variant::Text(text), "", 2, VELK_SIGN_INCLUDE_CERT).hr; });
  for (uint8_t wasted : {kOpenApplication, kOpenContainer, kContainerInfo, kExportCertificate}) {
    EXPECT_EQ(count(rsa, wasted), 0) << std::hex << int{wasted};
  }
  EXPECT_EQ(count(rsa, kVerifyPin), 1) << "the CSP's own PIN, before its signature";
  ComPtr<IDispatch> rsaSigner = New("VELKCertificate", 1);
  EXPECT_EQ(Call(signed_.get(), u"get_Certificate", {Variant::Object(rsaSigner.get())}).hr, S_OK);
  EXPECT_EQ(Call(rsaSigner.get(), u"ToString").Text(), Base64Encode(Der("RSABOX"))) << "the container's certificate";

  AnswerPins(1);
  const std::vector<uint8_t> sm2 = commands([&] { return Sign(2, Variant::Text(text), kSm2Id, 2, VELK_SIGN_INCLUDE_CERT).hr; });
  EXPECT_EQ(count(sm2, kVerifyPin), 1) << "the PIN verified once";
  EXPECT_EQ(count(sm2, kOpenContainer), 1) << "the signing container, and no other";
  EXPECT_EQ(count(sm2, kContainerInfo), 1) << "its type checked once";
  for (uint8_t wasted : {kEnumContainer, kExportCertificate}) {
    EXPECT_EQ(count(sm2, wasted), 0) << std::hex << int{wasted};
  }
  // The signature holds the token's certificate all the same.
  ComPtr<IDispatch> signer = New("VELKCertificate", 1);
  EXPECT_EQ(Call(signed_.get(), u"get_Certificate", {Variant::Object(signer.get())}).hr, S_OK);
  EXPECT_EQ(Call(signer.get(), u"ToString").Text(), Base64Encode(Der("SM2BOX")));
}

TEST_F(DeviceRsaSignTest, ValidationPassesForEachKeyOfTheToken) {
  ASSERT_NO_FATAL_FAILURE(RsaSigner("RSABOX"));
  ASSERT_NO_FATAL_FAILURE(ImportRsaExchange(CreateContainer("RSAXBOX"), "RSAX"));
  HCONTAINER sm2 = Sm2Container("SM2BOX");
  ASSERT_NO_FATAL_FAILURE(ImportSm2Exchange(sm2, "SM2X"));
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    ULONG alg;
    ULONG usage;
    size_t prompts;
  };
  for (const Case c : {Case{1, 1, 0}, Case{1, 2, 0}, Case{2, 1, 1}, Case{2, 2, 2}}) {
    SCOPED_TRACE("alg " + std::to_string(c.alg) + " usage " + std::to_string(c.usage));
    prompter_ =
        std::make_shared<ScriptedPrompter>(std::vector<ScriptedAnswer>(c.prompts, ScriptedAnswer::Pin(kUserPin)));
    script::BindScriptPrompter(prompter_);
    EXPECT_EQ(Call(device_.get(), u"Validation", {Variant::UInt32(c.alg), Variant::UInt32(c.usage), Variant::Text("")})
                  .hr,
              S_OK);
    EXPECT_EQ(PinPrompts(), c.prompts);
    EXPECT_EQ(prompter_->Unanswered(), 0u);
    EXPECT_FALSE(script::LoggedInFor(*TheDevice(), 1));
  }
  // A text of the page's own, in an envelope.
  prompter_ = std::make_shared<ScriptedPrompter>(std::vector<ScriptedAnswer>(2, ScriptedAnswer::Pin(kUserPin)));
  script::BindScriptPrompter(prompter_);
  EXPECT_EQ(Call(device_.get(), u"Validation", {Variant::UInt32(2), Variant::UInt32(2), Variant::Text("页面的文本")}).hr,
            S_OK);
}

// An unknown usage is refused before anything is asked of the token; a
// cancelled PIN prompt ends the test with its code; a token without a
// certificate of the algorithm and usage has none to test with.
TEST_F(DeviceSignTest, ValidationRefusals) {
  Sm2Container("SM2BOX");
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto validation = [&](ULONG alg, ULONG usage) {
    return Call(device_.get(), u"Validation", {Variant::UInt32(alg), Variant::UInt32(usage), Variant::Text("")}).hr;
  };
  EXPECT_EQ(validation(2, 3), kBadArgument);
  EXPECT_EQ(validation(1, 1), static_cast<HRESULT>(0x81000016u));
  EXPECT_EQ(validation(2, 2), static_cast<HRESULT>(0x81000016u));
  EXPECT_TRUE(prompter_->Transcript().empty());
  prompter_ = std::make_shared<ScriptedPrompter>(std::vector<ScriptedAnswer>{ScriptedAnswer::Cancel(PromptKind::Pin)});
  script::BindScriptPrompter(prompter_);
  EXPECT_EQ(validation(2, 1), kCancelled);
}

}  // namespace
