// Signing, verification and digests through the token's provider and the
// software provider, checked against the openssl tool both ways.
#include "foundation/capimsg/crypto_msg_hash.h"
#include "foundation/capimsg/crypto_msg_sign.h"
#include "foundation/capimsg/crypto_msg_verify.h"

#include "capi_fixture.h"

#include <openssl/evp.h>

namespace tessmoor::capimsgtest {
namespace {

// Algorithm words OR a key bit with a digest bit. The P1 test's last case also ORs ALG_DIGEST_MD5
// into kRsaSha1 and still expects openssl to accept the signature as SHA-1.
constexpr uint32_t kRsaSha1 = ALG_KEY_RSA | ALG_DIGEST_SHA1;
constexpr uint32_t kRsaSha256 = ALG_KEY_RSA | ALG_DIGEST_SHA256;

// Each helper builds a fresh handler, sets it up and passes it to Stream, so no state carries from
// one call to the next. The signing helpers call token_->Pins() just before streaming.
class CapiSignTest : public CapiMsgTest {
 protected:
  // piece is handed to Stream along with the content. The 0x100001-byte case below is one byte
  // past sixteen default pieces of 0x10000.
  Outcome SignP1(const Bytes& content, uint32_t alg, size_t piece = 0x10000) {
    CCryptoMsgSign sign;
    sign.set_Provider(token_->prov());
    sign.set_SignCert(&signCert_);
    sign.set_DataFormat(MSG_FORMAT_P1);
    token_->Pins();
    return Stream(sign, alg, {}, content, piece);
  }
  // Unlike SignP1, this helper sets no data format. It sets sign flags instead and streams in
  // 4096-byte pieces.
  Outcome SignP7(const Bytes& content, uint32_t flags, uint32_t alg = kRsaSha1) {
    CCryptoMsgSign sign;
    sign.set_Provider(token_->prov());
    sign.set_SignCert(&signCert_);
    sign.set_SignFlags(flags);
    token_->Pins();
    return Stream(sign, alg, {}, content, 4096);
  }
  // The u32 verdict, or the handler's failure.
  Outcome Verify(uint32_t format, uint32_t flags, const CX509Certificate& cert, const Bytes& fed,
                 const Bytes& signature, uint32_t alg = kRsaSha1) {
    // The signature goes to Stream as its extra argument. For an attached P7 message the callers
    // pass an empty Bytes, because the message itself is fed as the content.
    CCryptoMsgVerify verify;
    verify.set_Provider(token_->prov());
    verify.set_VerifyCert(&cert);
    verify.set_DataFormat(format);
    verify.set_Flags(flags);
    return Stream(verify, alg, {}, fed, 1000, signature);
  }
  // When out is exactly 4 bytes it is read least significant byte first, so 01 00 00 00 gives 1.
  // Any other length gives 0xFFFFFFFF, which can never equal the verdicts 1 or 0, so a failed call
  // cannot pass for either.
  static uint32_t Verdict(const Outcome& outcome) {
    return outcome.out.size() == 4 ? static_cast<uint32_t>(outcome.out[0] | outcome.out[1] << 8 |
                                                           outcome.out[2] << 16 | outcome.out[3] << 24)
                                   : 0xFFFFFFFFu;
  }
};

using CapiSignOverStoresTest = OverKeyStores<CapiSignTest>;
// Every TEST_P on this fixture runs once for each parameter the macro supplies.
INSTANTIATE_OVER_KEY_STORES(CapiSignOverStoresTest);

TEST_P(CapiSignOverStoresTest, P1SignaturesOfStreamedDataVerifyWithOpenssl) {
  // This extracts the signing certificate's public key into signpub.pem, which every openssl dgst
  // -verify below uses.
  ASSERT_TRUE(tool_.Run({"x509", "-in", File("sign.pem"), "-pubkey", "-noout", "-out", "signpub.pem"}));
  struct Case {
    size_t size;
    uint32_t alg;
    const char* digest;
  };
  // The cases are empty content, one byte, 0x100000 bytes, and 0x100001 bytes. The last one ORs in
  // the MD5 bit.
  for (const Case& c : {Case{0, kRsaSha1, "-sha1"}, Case{1, kRsaSha256, "-sha256"},
                        Case{0x100000, kRsaSha256, "-sha256"}, Case{0x100001, kRsaSha1 | ALG_DIGEST_MD5, "-sha1"}}) {
    SCOPED_TRACE(c.size);
    const Bytes content = Pattern(c.size);
    const Outcome signed_ = SignP1(content, c.alg);
    ASSERT_EQ(signed_.result, KMR_SUCCESS);
    // An RSA signature is as long as the modulus, so 256 bytes means a 2048-bit key.
    ASSERT_EQ(signed_.out.size(), 256u);
    tool_.Write("content.bin", content);
    tool_.Write("sig.bin", signed_.out);
    EXPECT_TRUE(tool_.Run({"dgst", c.digest, "-verify", "signpub.pem", "-signature", "sig.bin", "content.bin"}));

    // The handler's own verification, twice over the same bytes.
    const Bytes signature = signed_.out;
    // Verifying twice and comparing against the copy checks two things: the signature given to
    // Verify comes back unaltered, and a second use of the same bytes still succeeds.
    for (int round = 0; round < 2; ++round) {
      const Outcome verified = Verify(MSG_FORMAT_P1, 0, signCert_, content, signed_.out, c.alg);
      EXPECT_EQ(verified.result, KMR_SUCCESS);
      EXPECT_EQ(Verdict(verified), 1u);
      EXPECT_EQ(signed_.out, signature) << "the caller's signature was changed";
    }
    Bytes changed = signature;
    // In P1, a signature with one flipped bit still returns KMR_SUCCESS with a verdict of 0. A bad
    // P1 signature is a verdict, not an error, which differs from the P7 refusal below.
    changed[100] ^= 0x01;
    const Outcome refused = Verify(MSG_FORMAT_P1, 0, signCert_, content, changed, c.alg);
    EXPECT_EQ(refused.result, KMR_SUCCESS);
    EXPECT_EQ(Verdict(refused), 0u);
    // Empty content has no last byte to flip. Meanwhile, sig.bin still holds the unchanged
    // signature, so openssl sees only the content change.
    if (!content.empty()) {
      Bytes changedContent = content;
      changedContent.back() ^= 0x01;
      EXPECT_EQ(Verdict(Verify(MSG_FORMAT_P1, 0, signCert_, changedContent, signature, c.alg)), 0u);
      tool_.Write("content.bin", changedContent);
      EXPECT_FALSE(tool_.RunQuiet({"dgst", c.digest, "-verify", "signpub.pem", "-signature", "sig.bin",
                                          "content.bin"}));
    }
  }
}

TEST_P(CapiSignOverStoresTest, P7SignedDataVerifiesWithOpensslAndBack) {
  struct Case {
    uint32_t flags;
    uint32_t alg;
  };
  // The 20000 bytes are written to content.bin once. Each case that overwrites it restores it at
  // the end of its round.
  const Bytes content = Pattern(20000, 7);
  tool_.Write("content.bin", content);
  for (const Case& c : {Case{0, kRsaSha1}, Case{VELK_SIGN_INCLUDE_CERT, kRsaSha256},
                        Case{VELK_SIGNATTACH_MSG, kRsaSha1}, Case{VELK_SIGN_ADD_SIGNING_TIME, kRsaSha1},
                        Case{0x7, kRsaSha256}}) {
    SCOPED_TRACE(c.flags);
    const Outcome signed_ = SignP7(content, c.flags, c.alg);
    ASSERT_EQ(signed_.result, KMR_SUCCESS);
    tool_.Write("signed.p7", signed_.out);
    // openssl needs -content only for a detached message. It needs -certfile only when the message
    // carries no certificate. -noverify skips the certificate chain check, so only the signature
    // itself is tested.
    const bool attached = (c.flags & VELK_SIGNATTACH_MSG) != 0;
    std::vector<std::string> args = {"cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in",
                                     "signed.p7", "-out", "out.bin"};
    if (!attached) args.insert(args.end(), {"-content", "content.bin"});
    if ((c.flags & VELK_SIGN_INCLUDE_CERT) == 0) args.insert(args.end(), {"-certfile", File("sign.pem")});
    EXPECT_TRUE(tool_.Run(args));
    if (attached) {
      EXPECT_EQ(tool_.Read("out.bin"), content);
    }

    // What the message carries: SHA-1 whatever was asked, the content, the
    // certificate and the signing time as the flags say.
    ASSERT_TRUE(tool_.Run({"cms", "-cmsout", "-print", "-inform", "DER", "-in", "signed.p7", "-out", "dump.txt"}));
    const Bytes dumpBytes = tool_.Read("dump.txt");
    const std::string dump(dumpBytes.begin(), dumpBytes.end());
    EXPECT_NE(dump.find("algorithm: sha1 ("), std::string::npos);
    EXPECT_EQ(dump.find("algorithm: sha256 ("), std::string::npos);
    EXPECT_EQ(dump.find("signingTime") != std::string::npos, (c.flags & VELK_SIGN_ADD_SIGNING_TIME) != 0);
    EXPECT_EQ(dump.find("certificates:\n      <ABSENT>") == std::string::npos, (c.flags & VELK_SIGN_INCLUDE_CERT) != 0);

    // Attached messages are fed whole as content with no separate signature. Detached ones feed
    // the content and pass the message as the signature.
    const uint32_t verifyFlags = attached ? VERIFY_ATTACHED_P7 : 0;
    const Bytes& fed = attached ? signed_.out : content;
    const Outcome verified = Verify(MSG_FORMAT_P7, verifyFlags, signCert_, fed, attached ? Bytes{} : signed_.out);
    EXPECT_EQ(verified.result, KMR_SUCCESS);
    EXPECT_EQ(Verdict(verified), 1u);
    Bytes changed = fed;
    changed[changed.size() - 20] ^= 0x01;  // the content, or the signature at the end of the message
    const Outcome refused = Verify(MSG_FORMAT_P7, verifyFlags, signCert_, changed, attached ? Bytes{} : signed_.out);
    // A changed P7 message fails with an error result, not just a zero verdict.
    EXPECT_NE(refused.result, KMR_SUCCESS);
    EXPECT_EQ(Verdict(refused), 0u);
    // openssl refuses the same change.
    tool_.Write(attached ? "signed.p7" : "content.bin", changed);
    EXPECT_FALSE(tool_.RunQuiet(args));
    // This restores the original bytes, because the next case's openssl runs read content.bin.
    tool_.Write("content.bin", content);
  }
}

// This is the reverse direction: openssl signs with the software key, and the handler verifies
// against softCert_.
TEST_P(CapiSignOverStoresTest, OpensslSignedDataVerifiesThroughTheHandler) {
  const Bytes content = Pattern(3000, 9);
  tool_.Write("content.bin", content);
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "attached" : "detached");
    std::vector<std::string> args = {"cms", "-sign", "-binary", "-outform", "DER", "-in", "content.bin",
                                     "-signer", File("soft.pem"), "-inkey", File("soft.key"), "-out", "openssl.p7"};
    // -nodetach puts the content inside the message, which gives the attached form.
    if (attached) args.push_back("-nodetach");
    ASSERT_TRUE(tool_.Run(args));
    const Bytes message = tool_.Read("openssl.p7");
    const uint32_t flags = attached ? VERIFY_ATTACHED_P7 : 0;
    const Outcome verified = Verify(MSG_FORMAT_P7, flags, softCert_, attached ? message : content,
                                    attached ? Bytes{} : message);
    EXPECT_EQ(verified.result, KMR_SUCCESS);
    EXPECT_EQ(Verdict(verified), 1u);
    // A changed content byte; another signer's certificate.
    Bytes changed = attached ? message : content;
    // For an attached message, this finds the content's first 16 bytes inside the DER so that a
    // content byte is flipped rather than structure. If the search fails it returns end, and the
    // ASSERT_LT below stops the test. For a detached message, the first content byte is flipped.
    const size_t at = attached ? static_cast<size_t>(std::search(changed.begin(), changed.end(), content.begin(),
                                                                 content.begin() + 16) - changed.begin())
                               : 0;
    ASSERT_LT(at, changed.size());
    changed[at] ^= 0x01;
    EXPECT_NE(Verify(MSG_FORMAT_P7, flags, softCert_, changed, attached ? Bytes{} : message).result, KMR_SUCCESS);
    // A P7 message checked against a different signer's certificate gives CRYPT_E_SIGNER_NOT_FOUND
    // as the result itself.
    EXPECT_EQ(Verify(MSG_FORMAT_P7, flags, signCert_, attached ? message : content, attached ? Bytes{} : message)
                  .result,
              static_cast<KeyManagerResult>(CRYPT_E_SIGNER_NOT_FOUND));
  }
}

TEST_P(CapiSignOverStoresTest, OpensslP1SignaturesVerifyThroughTheHandler) {
  const Bytes content = Pattern(5000, 19);
  tool_.Write("content.bin", content);
  struct Case {
    uint32_t alg;
    const char* digest;
  };
  for (const Case& c : {Case{kRsaSha1, "-sha1"}, Case{kRsaSha256, "-sha256"}}) {
    SCOPED_TRACE(c.digest);
    ASSERT_TRUE(tool_.Run({"dgst", c.digest, "-sign", File("soft.key"), "-out", "sig.bin", "content.bin"}));
    const Bytes signature = tool_.Read("sig.bin");
    // openssl dgst -sign writes the bare RSA signature, 256 bytes for this key, which is the same
    // P1 shape the handler produces.
    ASSERT_EQ(signature.size(), 256u);
    const Outcome verified = Verify(MSG_FORMAT_P1, 0, softCert_, content, signature, c.alg);
    EXPECT_EQ(verified.result, KMR_SUCCESS);
    EXPECT_EQ(Verdict(verified), 1u);
    // Another digest than the one signed, another signer's certificate.
    const uint32_t other = c.alg == kRsaSha1 ? kRsaSha256 : kRsaSha1;
    // In P1, both a wrong digest and a wrong certificate give a zero verdict rather than an error.
    EXPECT_EQ(Verdict(Verify(MSG_FORMAT_P1, 0, softCert_, content, signature, other)), 0u);
    EXPECT_EQ(Verdict(Verify(MSG_FORMAT_P1, 0, signCert_, content, signature, c.alg)), 0u);
  }
}

TEST_P(CapiSignOverStoresTest, DigestsMatchOpenssl) {
  const Bytes content = Pattern(70000, 3);
  struct Case {
    uint32_t alg;
    const char* name;
  };
  for (const Case& c : {Case{ALG_DIGEST_SHA1, "SHA1"}, Case{ALG_DIGEST_SHA256, "SHA256"}, Case{ALG_DIGEST_MD5, "MD5"}}) {
    SCOPED_TRACE(c.name);
    CCryptoMsgHash hash;
    hash.set_Provider(token_->prov());
    // The 70000 bytes go to Stream in 4096-byte pieces, which is seventeen full pieces (69632
    // bytes) plus 368 bytes.
    const Outcome digest = Stream(hash, c.alg, {}, content, 4096);
    ASSERT_EQ(digest.result, KMR_SUCCESS);
    // The buffer is sized for the largest digest and then cut to the length EVP_Digest wrote: 20,
    // 32 or 16 bytes.
    Bytes expected(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), expected.data(), &length, EVP_get_digestbyname(c.name), nullptr);
    expected.resize(length);
    EXPECT_EQ(digest.out, expected);
  }
  // The hash handler refuses SM3, two digest bits at once, and no digest at all.
  for (const uint32_t alg : {uint32_t{ALG_DIGEST_SM3}, uint32_t{ALG_DIGEST_SHA1 | ALG_DIGEST_SHA256}, 0u}) {
    CCryptoMsgHash hash;
    hash.set_Provider(token_->prov());
    EXPECT_EQ(hash.Init(alg, {}, 0, nullptr), KMR_ALGORITHM_NOT_SUPPORTED) << alg;
  }
}

TEST_P(CapiSignOverStoresTest, LengthRuleAndRefusals) {
  // Every output: a null buffer asks the length, a short one is refused
  // with the length and nothing written.
  struct Case {
    const char* what;
    uint32_t format;
    int kind;  // 0 sign, 1 verify, 2 hash
  };
  const Bytes content = Pattern(100);
  for (const Case& c : {Case{"P1 signature", MSG_FORMAT_P1, 0}, Case{"P7 signature", MSG_FORMAT_P7, 0},
                        Case{"verdict", MSG_FORMAT_P1, 1}, Case{"digest", 0, 2}}) {
    SCOPED_TRACE(c.what);
    CCryptoMsgSign sign;
    sign.set_Provider(token_->prov());
    sign.set_SignCert(&signCert_);
    sign.set_DataFormat(c.format);
    CCryptoMsgVerify verify;
    verify.set_Provider(token_->prov());
    verify.set_VerifyCert(&signCert_);
    verify.set_DataFormat(c.format);
    CCryptoMsgHash hash;
    hash.set_Provider(token_->prov());
    // All three handlers are set up in each round, but only the one chosen by kind is used.
    CCryptoMsg& msg = c.kind == 0 ? static_cast<CCryptoMsg&>(sign)
                      : c.kind == 1 ? static_cast<CCryptoMsg&>(verify)
                                    : static_cast<CCryptoMsg&>(hash);
    token_->Pins();
    ASSERT_EQ(msg.Init(c.kind == 2 ? ALG_DIGEST_SHA256 : kRsaSha256, {}, 100, nullptr), KMR_SUCCESS);
    ASSERT_EQ(msg.Update(content, true), KMR_SUCCESS);
    const Bytes signature(256, 0x11);
    uint32_t length = 0;
    // A null output buffer asks for the needed length and still returns KMR_SUCCESS.
    ASSERT_EQ(msg.Final(signature, nullptr, &length), KMR_SUCCESS);
    const uint32_t needed = length;
    // The expected lengths are 256 for a P1 signature, 4 for a verdict and 32 for a SHA-256
    // digest. The P7 signature is compared with itself, so any length passes for it.
    EXPECT_EQ(needed, c.kind == 0 && c.format == MSG_FORMAT_P1 ? 256u : c.kind == 1 ? 4u : c.kind == 2 ? 32u : needed);
    Bytes buffer(needed, 0xEE);
    // Asking with one byte too few must give KMR_BUFFER_TOO_SMALL, report the needed length, and
    // leave every 0xEE byte as it was.
    length = needed - 1;
    EXPECT_EQ(msg.Final(signature, buffer.data(), &length), KMR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, needed);
    EXPECT_EQ(buffer, Bytes(needed, 0xEE));
    EXPECT_EQ(msg.Final(signature, buffer.data(), nullptr), KMR_BAD_ARGUMENT);
    length = needed;
    EXPECT_EQ(msg.Final(signature, buffer.data(), &length), KMR_SUCCESS);
    // The length asked for is an upper bound, so the real output may come out shorter.
    EXPECT_LE(length, needed);
  }
}

TEST_F(CapiSignTest, InitRefusals) {
  const Bytes longest(255, 'd');
  const Bytes tooLong(256, 'd');
  struct Case {
    const char* what;
    bool provider, cert;
    uint32_t alg;
    const Bytes* param;
    KeyManagerResult expected;
    // keyBitOnly marks cases where signing rejects only the key bit. Verification accepts them,
    // since it uses the digest alone.
    bool keyBitOnly = false;
  };
  // Descriptions of up to 255 bytes are accepted, and 256 bytes is refused.
  const Case cases[] = {
      {"no provider", false, true, kRsaSha1, nullptr, KMR_MISSING_STATE},
      {"no certificate", true, false, kRsaSha1, nullptr, KMR_MISSING_STATE},
      {"SM3", true, true, ALG_KEY_RSA | ALG_DIGEST_SM3, nullptr, KMR_ALGORITHM_NOT_SUPPORTED},
      {"SM2 key", true, true, ALG_KEY_SM2 | ALG_DIGEST_SHA1, nullptr, KMR_ALGORITHM_NOT_SUPPORTED, true},
      {"255-byte description", true, true, kRsaSha1, &longest, KMR_SUCCESS},
      {"256-byte description", true, true, kRsaSha1, &tooLong, KMR_LENGTH_OUT_OF_RANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A null param becomes an empty span, so Init receives no description.
    const std::span<const uint8_t> param = c.param ? std::span<const uint8_t>(*c.param) : std::span<const uint8_t>();
    CCryptoMsgSign sign;
    if (c.provider) sign.set_Provider(token_->prov());
    if (c.cert) sign.set_SignCert(&signCert_);
    EXPECT_EQ(sign.Init(c.alg, param, 10, nullptr), c.expected);
    // Verification takes the digest whatever key bit comes with it.
    CCryptoMsgVerify verify;
    if (c.provider) verify.set_Provider(token_->prov());
    if (c.cert) verify.set_VerifyCert(&signCert_);
    EXPECT_EQ(verify.Init(c.alg, param, 10, nullptr), c.keyBitOnly ? KMR_SUCCESS : c.expected);
  }
  CCryptoMsgSign sign;
  sign.set_Provider(token_->prov());
  // Neither Update here is preceded by Init. Empty data still gets KMR_BAD_ARGUMENT, so the
  // argument check comes before the state check.
  EXPECT_EQ(sign.Update({}, true), KMR_BAD_ARGUMENT);
  EXPECT_EQ(sign.Update(Pattern(4), true), KMR_MISSING_STATE);
}

}  // namespace
}  // namespace tessmoor::capimsgtest
