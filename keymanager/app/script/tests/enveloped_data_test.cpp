// The enveloped-data object as a page uses it: envelopes sealed here for a
// certificate, from text and from streams of the sizes where block handling
// breaks (0, 1, 1 MiB, 1 MiB + 1, 2 MiB), each opened again by the openssl
// tool alone; envelopes loaded and read back; the certificate object path.
#include "app/script/velk_enveloped_data.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "app/script/interface_tables.h"
#include "app/script/script_object.h"
#include "foundation/crypto/envelope.h"
#include "foundation/streams/file_stream.h"
#include "foundation/support/base64.h"
#include "foundation/testkit/openssl_run.h"
#include "data_page_calls.h"
#include "script_fixture.h"

namespace {

using namespace tessmoor::script;
using script_test::ClassNamed;
using script_test::MemoryStream;
using script_test::PageCall;
using script_test::Str;
using script_test::Text;
using script_test::U4;
using tessmoor::testkit::OpenSslTool;
using velk::ComPtr;
using velk::Variant;
using Bytes = std::vector<uint8_t>;

// HRESULT is signed, so the hex failure codes below are cast from unsigned literals before they
// are compared with what calls return.
constexpr HRESULT Hr(uint32_t v) { return static_cast<HRESULT>(v); }
// Passed as EncryptEx's symmetric-algorithm argument. OpenWithOpenSsl always decrypts the content
// with des-ede3-cbc, so every envelope sealed with this value must use that cipher for the byte
// comparisons to hold.
constexpr ULONG k3DesCbc = 0x8;
// Passed in the argument position that Encrypt and EncryptEx share after the certificate. It is
// used for every envelope here, so each one can be taken apart by SplitP1Envelope.
constexpr ULONG kP1 = 1;

class EnvelopedDataTest : public script_test::FreshRoot {
 protected:
  // Runs once for the whole suite. One tool and one 2048-bit RSA certificate are shared by every
  // test, and later read back as rsa.der and rsa.key. If either assertion fails, suite setup
  // stops.
  static void SetUpTestSuite() {
    cli_ = std::make_unique<OpenSslTool>();
    ASSERT_TRUE(cli_->ok());
    ASSERT_TRUE(tessmoor::testkit::MakeRsaCertificate(*cli_, "rsa", 2048));
  }
  // The shared tool is released after the last test of the suite.
  static void TearDownTestSuite() { cli_.reset(); }
  // FreshRoot's setup runs first. Each test then gets a new enveloped-data object, tracked by
  // count_.
  void SetUp() override {
    FreshRoot::SetUp();
    object_ = CreateScriptObject(ClassNamed("VELKEnvelopedData"), count_, EnvelopedDataBehaviour());
  }
  // EncryptEx takes the recipient certificate as base64 text of the DER file, not as a path.
  static std::string Cert64() { return tessmoor::Base64Encode(cli_->Read("rsa.der")); }

  // The envelope opened with the openssl tool alone: the wrapped key
  // (stored reversed) through pkeyutl, then the content through enc.
  static Bytes OpenWithOpenSsl(const Bytes& envelope) {
    // Every failure below returns empty bytes. The payloads compared here are never empty, so a
    // failed open always fails the test.
    tessmoor::P1EnvelopeParts parts;
    if (tessmoor::SplitP1Envelope(envelope, parts) != 0) return {};
    Bytes wrapped(parts.wrappedKey.begin(), parts.wrappedKey.end());
    // The stored key is reversed back before pkeyutl sees it. Without this step, RSA decryption
    // fails and the helper returns empty.
    std::reverse(wrapped.begin(), wrapped.end());
    cli_->Write("wrapped.bin", wrapped);
    if (!cli_->Run({"pkeyutl", "-decrypt", "-inkey", "rsa.key", "-in", "wrapped.bin", "-out", "session.bin"})) return {};
    cli_->Write("content.enc", Bytes(parts.content.begin(), parts.content.end()));
    // The session key goes to enc as hex. The IV is 16 hex zeros, that is 8 zero bytes, which is
    // DES's block size, so the content must decrypt under a zero IV.
    if (!cli_->Run({"enc", "-d", "-des-ede3-cbc", "-K", tessmoor::testkit::Hex(cli_->Read("session.bin")), "-iv",
                    std::string(16, '0'), "-in", "content.enc", "-out", "content.dec"})) {
      return {};
    }
    return cli_->Read("content.dec");
  }
  // Any base64 decode failure gives empty bytes, which then fails the caller's comparison rather
  // than throwing.
  Bytes Envelope() {
    auto r = PageCall(object_.get(), "ToString", {});
    EXPECT_EQ(r.hr, S_OK);
    return tessmoor::Base64Decode(Text(r)).value_or(Bytes{});
  }

  // Static inline, so all tests share one tool. count_ and object_ are rebuilt for each test by
  // SetUp.
  static inline std::unique_ptr<OpenSslTool> cli_;
  velk::ObjectCount count_;
  ComPtr<IDispatch> object_;
};

TEST_F(EnvelopedDataTest, TextSealedHereOpensWithOpenSsl) {
  // The arguments are: the plain text, the character set 3, the certificate, the algorithm, then
  // 1, kP1 and 0 unchanged. Every successful seal in this file uses these trailing values.
  ASSERT_EQ(PageCall(object_.get(), "EncryptEx",
                     {Str("a text for the envelope"), U4(3), Str(Cert64()), U4(k3DesCbc), U4(1), U4(kP1), U4(0)})
                .hr,
            S_OK);
  const Bytes envelope = Envelope();
  const std::string text = "a text for the envelope";
  EXPECT_EQ(OpenWithOpenSsl(envelope), Bytes(text.begin(), text.end()));

  // The stream holds the same envelope; loaded bytes then come before it.
  auto stream = PageCall(object_.get(), "get_Stream", {});
  EXPECT_EQ(stream.hr, S_OK);
  EXPECT_EQ(stream.value->vt, VT_UNKNOWN);
  EXPECT_NE(stream.value->punkVal, nullptr);
  // FromString replaces the sealed envelope, so ToString returns exactly the loaded base64 text.
  EXPECT_EQ(PageCall(object_.get(), "FromString", {Str("AQID")}).hr, S_OK);
  EXPECT_EQ(Text(PageCall(object_.get(), "ToString", {})), "AQID");
}

TEST_F(EnvelopedDataTest, StreamsOfEveryBlockBoundary) {
  // The sizes sit one byte, exactly 0x100000, 0x100000 + 1 and twice 0x100000. Each seal's last
  // block therefore falls on or just past a 1 MiB boundary. Size 0 is checked separately after the
  // loop.
  for (size_t size : {size_t{1}, size_t{0x100000}, size_t{0x100001}, size_t{0x200000}}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    // Random bytes mean a dropped, repeated or reordered block cannot still match after opening.
    RAND_bytes(data.data(), static_cast<int>(size));
    // A new object for each size, so no envelope or stream state carries from one size to the
    // next.
    ComPtr<IDispatch> object = CreateScriptObject(ClassNamed("VELKEnvelopedData"), count_, EnvelopedDataBehaviour());
    ComPtr<IStream> input = MemoryStream(data);
    // With a stream as input, the character set argument is 0 rather than 3.
    ASSERT_EQ(PageCall(object.get(), "EncryptEx",
                       {Variant::Unknown(input.get()), U4(0), Str(Cert64()), U4(k3DesCbc), U4(1), U4(kP1), U4(0)})
                  .hr,
              S_OK);
    auto r = PageCall(object.get(), "ToString", {});
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(OpenWithOpenSsl(tessmoor::Base64Decode(Text(r)).value_or(Bytes{})), data);
  }
  // An empty stream is refused, as an empty text is.
  ComPtr<IStream> empty = MemoryStream({});
  EXPECT_EQ(PageCall(object_.get(), "EncryptEx",
                     {Variant::Unknown(empty.get()), U4(0), Str(Cert64()), U4(k3DesCbc), U4(1), U4(kP1), U4(0)})
                .hr,
            Hr(0x8100000F));
}

TEST_F(EnvelopedDataTest, ArgumentsRefused) {
  // Before anything is sealed, ToString fails, and get_Stream succeeds but yields nothing.
  EXPECT_EQ(PageCall(object_.get(), "ToString", {}).hr, Hr(0x8100000B));
  auto none = PageCall(object_.get(), "get_Stream", {});
  EXPECT_EQ(none.hr, S_OK);
  EXPECT_TRUE(none.value->vt == VT_EMPTY || none.value->punkVal == nullptr);
  struct Case {
    const char* name;
    Variant plain;
    ULONG charset;
    std::string cert;
    ULONG symmetric;
    // S_OK marks a case where any failure is accepted, because the exact code for non-certificate
    // bytes is not fixed by this test.
    HRESULT hr;  // S_OK: any failure (the system's own code for bytes that are no certificate)
  };
  const Case cases[] = {
      {"no algorithm", Str("x"), 3, Cert64(), 0, Hr(0x81000004)},
      {"no certificate", Str("x"), 3, "", k3DesCbc, Hr(0x81000004)},
      {"a number", U4(7), 3, Cert64(), k3DesCbc, Hr(0x8100000E)},
      {"a null object", Variant::Unknown(nullptr), 3, Cert64(), k3DesCbc, Hr(0x8100000E)},
      {"a character set", Str("x"), 9, Cert64(), k3DesCbc, Hr(0x81000004)},
      {"a certificate of nothing", Str("x"), 3, "AQID", k3DesCbc, S_OK},
  };
  // Every case uses the same object_. The check after the loop proves that no refused call left an
  // envelope behind.
  for (const Case& k : cases) {
    const HRESULT hr =
        PageCall(object_.get(), "EncryptEx", {k.plain, U4(k.charset), Str(k.cert), U4(k.symmetric), U4(1), U4(kP1), U4(0)})
            .hr;
    if (k.hr == S_OK) {
      EXPECT_NE(hr, S_OK) << k.name;
    } else {
      EXPECT_EQ(hr, k.hr) << k.name;
    }
  }
  // Nothing was sealed by any of them.
  EXPECT_EQ(PageCall(object_.get(), "ToString", {}).hr, Hr(0x8100000B));
  // An empty text and text that is not base64 fail with different codes.
  EXPECT_EQ(PageCall(object_.get(), "FromString", {Str("")}).hr, Hr(0x81000004));
  EXPECT_EQ(PageCall(object_.get(), "FromString", {Str("*")}).hr, Hr(0x81000010));
}

// This covers Encrypt's four-argument form, where the certificate comes as an object instead of
// base64 text.
TEST_F(EnvelopedDataTest, SealedForACertificateObject) {
  // holder supplies the base64 certificate that the certificate object's behaviour serves.
  script_test::StandInCertificate holder;
  holder.base64 = Cert64();
  ComPtr<IDispatch> certificate = CreateScriptObject(ClassNamed("VELKCertificate"), count_, holder.Behaviour());
  ASSERT_EQ(PageCall(object_.get(), "Encrypt", {Str("for the object"), U4(3), Variant::Object(certificate.get()), U4(kP1)}).hr,
            S_OK);
  const std::string text = "for the object";
  EXPECT_EQ(OpenWithOpenSsl(Envelope()), Bytes(text.begin(), text.end()));

  // The certificate object reads holder when it is called. Changing keyType after creation
  // therefore affects the next Encrypt, which is expected to refuse this key type.
  holder.keyType = 3;
  // A separate object, so the envelope sealed above cannot mask a refusal.
  ComPtr<IDispatch> fresh = CreateScriptObject(ClassNamed("VELKEnvelopedData"), count_, EnvelopedDataBehaviour());
  EXPECT_EQ(PageCall(fresh.get(), "Encrypt", {Str("x"), U4(3), Variant::Object(certificate.get()), U4(kP1)}).hr,
            Hr(0x81000004));
  // A certificate object built with NotBuiltYet, and a null object, are both refused with the same
  // code as the wrong key type.
  ComPtr<IDispatch> empty = CreateScriptObject(ClassNamed("VELKCertificate"), count_, NotBuiltYet());
  EXPECT_EQ(PageCall(fresh.get(), "Encrypt", {Str("x"), U4(3), Variant::Object(empty.get()), U4(kP1)}).hr,
            Hr(0x81000004));
  EXPECT_EQ(PageCall(fresh.get(), "Encrypt", {Str("x"), U4(3), Variant::Object(nullptr), U4(kP1)}).hr,
            Hr(0x81000004));
}

TEST_F(EnvelopedDataTest, EnvelopeWrittenIntoAFileStream) {
  const std::string path = root_ + "/envelope.bin";
  velk::ComPtr<tessmoor::CFileStream> file = tessmoor::CFileStream::Create();
  // OpenFile returns 0 on success. Read and write access are both requested before the file is
  // handed to put_Stream.
  ASSERT_EQ(file->OpenFile(velk::Utf8ToUtf16(path), tessmoor::GENERIC_READ | tessmoor::GENERIC_WRITE, true), 0u);
  // Once a stream is set, EncryptEx writes the envelope into it, so the file itself holds the
  // envelope.
  ASSERT_EQ(PageCall(object_.get(), "put_Stream", {Variant::Unknown(static_cast<IStream*>(file.get()))}).hr, S_OK);
  ASSERT_EQ(PageCall(object_.get(), "EncryptEx", {Str("into a file"), U4(3), Str(Cert64()), U4(k3DesCbc), U4(1), U4(kP1), U4(0)})
                .hr,
            S_OK);
  // The file is closed before ReadFile reads the same path back.
  file->CloseFile();
  const std::string text = "into a file";
  EXPECT_EQ(OpenWithOpenSsl(tessmoor::testkit::ReadFile(path)), Bytes(text.begin(), text.end()));
}

}  // namespace
