// The device object's envelopes over the fixture's emulated token: an SM2
// container on the SKF side and an RSA container that the PKCS#11 side
// reaches through the token's CSP, each with an exchange key pair and
// certificate. Envelopes made here are opened by the openssl tool, and
// envelopes made by the openssl tool or the software envelope are opened
// here; text and streams go in, text and streams come out.
#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "devices/tests/gm_test_data.h"
#include "devices/tests/p11_token.h"
#include "device_fixture.h"
#include "foundation/crypto/envelope.h"
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/crypto/sm2_cipher.h"

namespace device_test {
namespace {

using Buffer = std::vector<uint8_t>;

constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x81000005u);
constexpr HRESULT kEmptyStream = static_cast<HRESULT>(0x8100000Fu);
constexpr HRESULT kNotBase64 = static_cast<HRESULT>(0x81000010u);
constexpr ULONG kP1 = 1;
constexpr ULONG kP7 = 2;
constexpr ULONG k3DesCbc = 0x8;
constexpr ULONG kSm4Ecb = 0x20;
constexpr script::PageSession kPage = 1;

inline Variant U4(ULONG v) { return Variant::UInt32(v); }
inline Variant Obj(IDispatch* p) { return Variant::Object(p); }

uint32_t HeaderLength(const Buffer& envelope) {
  return envelope[0] | envelope[1] << 8 | envelope[2] << 16 | uint32_t{envelope[3]} << 24;
}

ComPtr<IStream> StreamWith(const Buffer& bytes) {
  ComPtr<IStream> s = NewStream();
  ULONG written = 0;
  if (!bytes.empty()) s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  return s;
}

class DeviceEnvelopeTest : public DeviceObjectTest {
 protected:
  void SetUp() override {
    DeviceObjectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(csp_.Register(sim_.root(), kUserPin));
    ASSERT_NO_FATAL_FAILURE(PrepareToken());
    ASSERT_NO_FATAL_FAILURE(StartProcessManager());
    device_ = Bound(kPage);
  }
  void TearDown() override {
    device_ = ComPtr<IDispatch>();
    DeviceObjectTest::TearDown();
  }

  // The containers: SM2 and RSA, each with an exchange key pair.
  virtual void PrepareToken() {
    HCONTAINER sm2 = Sm2Container("SM2BOX");
    ASSERT_NO_FATAL_FAILURE(ImportSm2Exchange(sm2, "SM2X"));
    HCONTAINER rsa = RsaContainer("RSABOX");
    ASSERT_NO_FATAL_FAILURE(ImportRsaExchange(rsa, "RSAX"));
  }

  std::string Cert64(const std::string& name) { return Base64Encode(ca_.File(name + ".der")); }
  std::string KeyPem(const std::string& name) { return ca_.dir() + "/" + name + ".key.pem"; }
  ComPtr<IDispatch> CertObject(const std::string& name) {
    ComPtr<IDispatch> cert = New("VELKCertificate", kPage);
    EXPECT_EQ(Call(cert.get(), u"FromString", {Variant::Text(Cert64(name))}).hr, S_OK);
    return cert;
  }
  static Buffer EnvelopeOf(IDispatch* envelope) {
    const Answer a = Call(envelope, u"ToString");
    EXPECT_EQ(a.hr, S_OK);
    return Base64Decode(a.Text()).value_or(Buffer{});
  }
  bool LoggedIn() const { return script::LoggedInFor(*TheDevice(), kPage); }
  void Login() { ASSERT_EQ(Verify(device_.get(), 1, kUserPin).hr, S_OK); }

  Answer EncryptEx(const Variant& plain, ULONG charset, const std::string& cert64, ULONG symm, ULONG format,
                   IDispatch* envelope, ULONG padding = 1) {
    return Call(device_.get(), u"EncryptEx",
                {plain, U4(charset), Variant::Text(cert64), U4(symm), U4(padding), U4(format), U4(0), Obj(envelope)});
  }
  Answer DecryptEx(ULONG algs, const Variant& cipher, ULONG format, const Variant& out, ULONG charset = 3) {
    return Call(device_.get(), u"DecryptEx", {U4(algs), cipher, U4(charset), U4(1), U4(format), U4(0), out});
  }
  Answer Decrypt(ULONG algs, const std::string& base64) {
    return Call(device_.get(), u"Decrypt", {U4(algs), Variant::Text(base64), U4(3), Variant::Null()});
  }

  // A P1 envelope opened with the openssl tool alone: the wrapped key
  // through pkeyutl (an RSA key as raw reversed bytes or a SIMPLEBLOB, an
  // SM2 key in its 0x04 form turned into DER), the content through enc.
  Buffer OpensslOpenP1(const std::string& name, const Buffer& envelope, bool sm2) {
    const uint32_t l = HeaderLength(envelope);
    EXPECT_LE(4 + l, envelope.size());
    if (4 + l > envelope.size()) return {};
    Buffer wrapped(envelope.begin() + 4, envelope.begin() + 4 + l);
    if (sm2) {
      Buffer record(512);
      EXPECT_EQ(CSM2CipherConvert::Normal2Raw(wrapped, record), 0u);
      record.resize(164 + sm2blob::CipherLen(record));
      std::vector<uint8_t> der;
      EXPECT_EQ(COpenSSLASN1::i2d_SM2Cipher(record, der), 0u);
      wrapped = der;
    } else {
      if (l == 256 + kSimpleBlobHeaderSize) wrapped.erase(wrapped.begin(), wrapped.begin() + kSimpleBlobHeaderSize);
      std::reverse(wrapped.begin(), wrapped.end());
    }
    EXPECT_TRUE(testkit::WriteFile(dir_ / "wrapped.bin", wrapped));
    EXPECT_TRUE(testkit::WriteFile(dir_ / "content.enc", Buffer(envelope.begin() + 4 + l, envelope.end())));
    std::filesystem::remove(dir_ / "content.dec");
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl pkeyutl -decrypt -inkey '" + KeyPem(name) +
                                             "' -in wrapped.bin -out session.key"));
    const Buffer key = testkit::ReadFile(dir_ / "session.key");
    // The token's CSP makes two-key triple-DES keys; the software envelope
    // three-key ones.
    const std::string cipher = sm2                ? "-sm4-ecb"
                               : key.size() == 16 ? "-des-ede-cbc -iv 0000000000000000"
                                                  : "-des-ede3-cbc -iv 0000000000000000";
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl enc -d " + cipher + " -K " + testkit::HexOf(key) +
                                             " -in content.enc -out content.dec"));
    return testkit::ReadFile(dir_ / "content.dec");
  }
  Buffer OpensslOpenP7(const std::string& name, const Buffer& envelope) {
    EXPECT_TRUE(testkit::WriteFile(dir_ / "env.p7", envelope));
    std::filesystem::remove(dir_ / "content.dec");
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl cms -decrypt -binary -inform DER -in env.p7 -inkey '" +
                                             KeyPem(name) + "' -out content.dec"));
    return testkit::ReadFile(dir_ / "content.dec");
  }
  // A PKCS#7 envelope of `content` made by the openssl tool for `name`.
  Buffer OpensslSealP7(const std::string& name, const Buffer& content) {
    EXPECT_TRUE(testkit::WriteFile(dir_ / "plain.bin", content));
    EXPECT_TRUE(testkit::WriteFile(dir_ / "recipient.der", ca_.File(name + ".der")));
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl x509 -inform DER -in recipient.der -out recipient.pem && "
                                         "openssl cms -encrypt -binary -des3 -outform DER -in plain.bin "
                                         "-out sealed.p7 recipient.pem"));
    return testkit::ReadFile(dir_ / "sealed.p7");
  }

  ComPtr<IDispatch> device_;
  TokenCsp csp_;
};

Buffer BytesOf(std::string_view s) { return Buffer(s.begin(), s.end()); }

// Every key and form: an envelope made on the token opens with the openssl
// tool, and on the token again with everything found out from its header;
// envelopes made elsewhere for the token's exchange certificate open here.
TEST_F(DeviceEnvelopeTest, EnvelopesMadeHereOpenElsewhereAndTheOtherWayRound) {
  struct Case {
    const char* name;
    const char* exchange;
    ULONG keyAlg;
    ULONG format;
  };
  const Case cases[] = {
      {"SM2 P1", "SM2X", 2, kP1},
      {"RSA P1", "RSAX", 1, kP1},
      {"RSA P7", "RSAX", 1, kP7},
  };
  const std::string text = "信封里的原文 plain text of the envelope 1234567890";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool sm2 = c.keyAlg == 2;
    // Encrypt with the certificate object and its key's defaults.
    if (sm2) prompter_->Add(ScriptedAnswer::Pin(kUserPin));
    ComPtr<IDispatch> envelope = New("VELKEnvelopedData", kPage);
    ASSERT_EQ(Call(device_.get(), u"Encrypt",
                   {Variant::Text(text), U4(3), Obj(CertObject(c.exchange).get()), U4(c.format), Obj(envelope.get())})
                  .hr,
              S_OK);
    EXPECT_FALSE(LoggedIn());
    const Buffer made = EnvelopeOf(envelope.get());
    ASSERT_GT(made.size(), 4u);
    if (c.format == kP7) {
      EXPECT_GT(HeaderLength(made), 268u);
      EXPECT_EQ(OpensslOpenP7(c.exchange, made), BytesOf(text));
    } else {
      EXPECT_LE(HeaderLength(made), 268u);
      EXPECT_EQ(OpensslOpenP1(c.exchange, made, sm2), BytesOf(text));
    }

    // Opened here with the algorithms and the format found out.
    if (sm2) prompter_->Add(ScriptedAnswer::Pin(kUserPin));
    Answer opened = Decrypt(0, Base64Encode(made));
    EXPECT_EQ(opened.hr, S_OK);
    EXPECT_EQ(opened.Text(), text);
    EXPECT_FALSE(LoggedIn());

    // An envelope made elsewhere for the same certificate.
    Buffer foreign;
    if (c.format == kP7) {
      foreign = OpensslSealP7(c.exchange, BytesOf(text));
    } else {
      ComPtr<IDispatch> soft = New("VELKEnvelopedData", kPage);
      ASSERT_EQ(Call(soft.get(), u"EncryptEx",
                     {Variant::Text(text), U4(3), Variant::Text(Cert64(c.exchange)), U4(sm2 ? kSm4Ecb : k3DesCbc),
                      U4(1), U4(kP1), U4(0)})
                    .hr,
                S_OK);
      foreign = EnvelopeOf(soft.get());
    }
    ASSERT_GT(foreign.size(), 4u);
    if (sm2) prompter_->Add(ScriptedAnswer::Pin(kUserPin));
    opened = Decrypt(0, Base64Encode(foreign));
    EXPECT_EQ(opened.hr, S_OK);
    EXPECT_EQ(opened.Text(), text);
    // The same with the algorithms and the format given.
    if (sm2) prompter_->Add(ScriptedAnswer::Pin(kUserPin));
    opened = DecryptEx(c.keyAlg | (sm2 ? kSm4Ecb : k3DesCbc), Variant::Text(Base64Encode(foreign)), c.format,
                       Variant::Null());
    EXPECT_EQ(opened.hr, S_OK);
    EXPECT_EQ(opened.Text(), text);
    EXPECT_EQ(prompter_->Unanswered(), 0u);
    for (const app::PromptRecord& r : prompter_->Transcript()) EXPECT_FALSE(r.unexpected);
  }
}

// A header longer than any wrapped key is PKCS#7 with RSA whatever key
// algorithm was asked when the format is left to be found out.
TEST_F(DeviceEnvelopeTest, ALongHeaderIsPkcs7WithRsa) {
  const Buffer sealed = OpensslSealP7("RSAX", BytesOf("sealed by openssl"));
  ASSERT_GT(HeaderLength(sealed), 268u);
  const Answer opened = DecryptEx(2, Variant::Text(Base64Encode(sealed)), 0, Variant::Null());
  EXPECT_EQ(opened.hr, S_OK);
  EXPECT_EQ(opened.Text(), "sealed by openssl");
  // No PIN prompt: RSA is the token's CSP's to log in.
  EXPECT_TRUE(prompter_->Transcript().empty());
}

// Streams in and out, at the sizes where block handling breaks: exactly one
// block, and one block and a bit (the header makes the envelope's own
// stream end past a block boundary). One case a test: each moves a
// mebibyte through the token twice.
struct StreamCase {
  const char* name;
  const char* exchange;
  ULONG keyAlg;
  ULONG format;
  ULONG symm;
  size_t size;
};

class DeviceEnvelopeStreamTest : public DeviceEnvelopeTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(DeviceEnvelopeStreamTest, StreamInStreamOut) {
  const StreamCase& c = GetParam();
  SCOPED_TRACE(c.name);
  const bool sm2 = c.keyAlg == 2;
  const Buffer content = Pattern(c.size, 7);
  // The object's own stream receives the envelope.
  ComPtr<IStream> held = NewStream();
  ComPtr<IDispatch> envelope = New("VELKEnvelopedData", kPage);
  ASSERT_EQ(Call(envelope.get(), u"put_Stream", {Variant::Unknown(held.get())}).hr, S_OK);
  if (sm2) prompter_->Add(ScriptedAnswer::Pin(kUserPin));
  ASSERT_EQ(
      EncryptEx(Variant::Unknown(StreamWith(content).get()), 0, Cert64(c.exchange), c.symm, c.format, envelope.get())
          .hr,
      S_OK);
  const Buffer made = StreamBytes(held.get());
  ASSERT_GT(made.size(), content.size());
  EXPECT_EQ(EnvelopeOf(envelope.get()), made);
  ComPtr<IStream> out = NewStream();
  if (sm2) prompter_->Add(ScriptedAnswer::Pin(kUserPin));
  const Answer opened = DecryptEx(0, Variant::Unknown(StreamWith(made).get()), 0, Variant::Unknown(out.get()));
  EXPECT_EQ(opened.hr, S_OK);
  EXPECT_TRUE(StreamBytes(out.get()) == content);
  EXPECT_FALSE(LoggedIn());
}

INSTANTIATE_TEST_SUITE_P(Sizes, DeviceEnvelopeStreamTest,
                         ::testing::Values(StreamCase{"SM2 P1, one block", "SM2X", 2, kP1, kSm4Ecb, 0x100000},
                                           StreamCase{"RSA P1, a block and a bit", "RSAX", 1, kP1, k3DesCbc,
                                                      0x100000 + 5},
                                           StreamCase{"RSA P7, one block", "RSAX", 1, kP7, k3DesCbc, 0x100000}));

// Text and streams mixed, and the envelopes an object gathers.
TEST_F(DeviceEnvelopeTest, TextAndStreamsMixed) {
  // A text in, a stream out; a stream in, a text out.
  ComPtr<IDispatch> envelope = New("VELKEnvelopedData", kPage);
  ASSERT_EQ(EncryptEx(Variant::Text("short text"), 3, Cert64("RSAX"), k3DesCbc, kP1, envelope.get()).hr, S_OK);
  const Buffer made = EnvelopeOf(envelope.get());
  ComPtr<IStream> out = NewStream();
  EXPECT_EQ(DecryptEx(0, Variant::Text(Base64Encode(made)), 0, Variant::Unknown(out.get())).hr, S_OK);
  EXPECT_EQ(StreamBytes(out.get()), BytesOf("short text"));
  const Answer text = DecryptEx(0, Variant::Unknown(StreamWith(made).get()), 0, Variant::Null());
  EXPECT_EQ(text.hr, S_OK);
  EXPECT_EQ(text.Text(), "short text");
  // UTF-16 back as UTF-16.
  ASSERT_EQ(EncryptEx(Variant::Text("二字"), 2, Cert64("RSAX"), k3DesCbc, kP1, envelope.get()).hr, S_OK);
  // The object's stream now holds both envelopes; open the second.
  const Buffer both = EnvelopeOf(envelope.get());
  ASSERT_GT(both.size(), made.size());
  const Buffer second(both.begin() + static_cast<long>(made.size()), both.end());
  EXPECT_EQ(DecryptEx(0, Variant::Text(Base64Encode(second)), 0, Variant::Null(), 2).Text(), "二字");
}

// Refusals that come before the token is asked for anything: the SM2 side
// would have asked for the PIN.
TEST_F(DeviceEnvelopeTest, RefusalsBeforeTheToken) {
  const std::string sm2 = Cert64("SM2X");
  ComPtr<IDispatch> envelope = New("VELKEnvelopedData", kPage);
  ComPtr<IDispatch> unbound = New("VELKCertificate", kPage);
  ComPtr<IDispatch> notAStream = CertObject("SM2X");
  struct Case {
    const char* name;
    std::function<Answer()> call;
    HRESULT expected;
  };
  const Case cases[] = {
      {"EncryptEx without a certificate",
       [&] { return EncryptEx(Variant::Text("x"), 3, "", kSm4Ecb, kP1, envelope.get()); }, kBadArgument},
      {"EncryptEx with symmetric algorithm 0",
       [&] { return EncryptEx(Variant::Text("x"), 3, sm2, 0, kP1, envelope.get()); }, kBadArgument},
      {"EncryptEx without an enveloped-data object",
       [&] { return EncryptEx(Variant::Text("x"), 3, sm2, kSm4Ecb, kP1, nullptr); }, kBadArgument},
      {"Encrypt without a certificate object",
       [&] {
         return Call(device_.get(), u"Encrypt",
                     {Variant::Text("x"), U4(3), Obj(nullptr), U4(kP1), Obj(envelope.get())});
       },
       kBadArgument},
      {"Encrypt with an unbound certificate object",
       [&] {
         return Call(device_.get(), u"Encrypt",
                     {Variant::Text("x"), U4(3), Obj(unbound.get()), U4(kP1), Obj(envelope.get())});
       },
       kBadArgument},
      {"DecryptEx into an empty VARIANT", [&] { return DecryptEx(0, Variant::Text("AAAA"), 0, Variant()); },
       kBadArgument},
      {"DecryptEx into a number", [&] { return DecryptEx(0, Variant::Text("AAAA"), 0, U4(5)); }, kBadArgument},
      {"DecryptEx into an object without a stream",
       [&] { return DecryptEx(0, Variant::Text("AAAA"), 0, Obj(notAStream.get())); }, kInvalidData},
      {"DecryptEx of a number", [&] { return DecryptEx(0, U4(7), 0, Variant::Null()); }, kInvalidData},
      {"DecryptEx of an object without a stream",
       [&] { return DecryptEx(0, Obj(notAStream.get()), 0, Variant::Null()); }, kInvalidData},
      {"DecryptEx of a text shorter than its header",
       [&] { return DecryptEx(0, Variant::Text(Base64Encode(Buffer{0x80, 0, 0, 0, 1, 2, 3})), 0, Variant::Null()); },
       kInvalidData},
      {"DecryptEx of a header no wrapped key has",
       [&] {
         return DecryptEx(0, Variant::Text(Base64Encode(Buffer{5, 0, 0, 0, 1, 2, 3, 4, 5, 6})), 0, Variant::Null());
       },
       kInvalidData},
      {"DecryptEx of an empty stream",
       [&] { return DecryptEx(0, Variant::Unknown(NewStream().get()), 0, Variant::Null()); }, kEmptyStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().hr, c.expected);
    // The SM2 side was never reached: it would have asked for the PIN.
    EXPECT_TRUE(prompter_->Transcript().empty());
  }
}

// The exits that leave the login as it was, and those that clear it.
TEST_F(DeviceEnvelopeTest, WhichFailuresKeepTheLogin) {
  ComPtr<IDispatch> envelope = New("VELKEnvelopedData", kPage);
  ComPtr<IDispatch> soft = New("VELKEnvelopedData", kPage);
  ASSERT_EQ(Call(soft.get(), u"EncryptEx",
                 {Variant::Text("x"), U4(3), Variant::Text(Cert64("RSAX")), U4(k3DesCbc), U4(1), U4(kP1), U4(0)})
                .hr,
            S_OK);
  const std::string p1 = Base64Encode(EnvelopeOf(soft.get()));
  struct Case {
    const char* name;
    std::function<Answer()> call;
    HRESULT expected;
    bool keepsLogin;
  };
  const Case cases[] = {
      {"a text that is no Base64", [&] { return DecryptEx(0, Variant::Text("#not base64#"), 0, Variant::Null()); },
       kNotBase64, true},
      {"an empty text", [&] { return DecryptEx(0, Variant::Text(""), 0, Variant::Null()); }, kNotBase64, true},
      {"no symmetric algorithm for key algorithm 3",
       [&] { return DecryptEx(3, Variant::Text(p1), kP1, Variant::Null()); },
       kNotSupported, true},
      {"an empty stream to seal",
       [&] { return EncryptEx(Variant::Unknown(NewStream().get()), 0, Cert64("RSAX"), k3DesCbc, kP1, envelope.get()); },
       kEmptyStream, false},
      {"a character set above 3",
       [&] { return EncryptEx(Variant::Text("x"), 4, Cert64("RSAX"), k3DesCbc, kP1, envelope.get()); }, kBadArgument,
       false},
      {"a number to seal",
       [&] { return EncryptEx(U4(9), 3, Cert64("RSAX"), k3DesCbc, kP1, envelope.get()); }, kInvalidData, false},
      {"a result into a character set above 3",
       [&] { return DecryptEx(0, Variant::Text(p1), 0, Variant::Null(), 4); }, kBadArgument, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Login());
    const Answer a = c.call();
    EXPECT_EQ(a.hr, c.expected);
    EXPECT_TRUE(a.value->vt != VT_BSTR || a.value->bstrVal == nullptr);
    EXPECT_EQ(LoggedIn(), c.keepsLogin);
  }
  EXPECT_TRUE(prompter_->Transcript().empty());
}

// The SM2 side asks for the PIN unless the page logged in just before, and
// every operation ends the login; a cancelled prompt ends the operation.
TEST_F(DeviceEnvelopeTest, PinPromptAndLoginOnTheSm2Side) {
  ComPtr<IDispatch> envelope = New("VELKEnvelopedData", kPage);
  // Cancelled: nothing is sealed.
  prompter_->Add(ScriptedAnswer::Cancel(PromptKind::Pin));
  EXPECT_EQ(EncryptEx(Variant::Text("secret"), 3, Cert64("SM2X"), kSm4Ecb, kP1, envelope.get()).hr, kCancelled);
  EXPECT_NE(Call(envelope.get(), u"ToString").hr, S_OK);
  // Logged in just before: no prompt.
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_EQ(EncryptEx(Variant::Text("secret"), 3, Cert64("SM2X"), kSm4Ecb, kP1, envelope.get()).hr, S_OK);
  EXPECT_FALSE(LoggedIn());
  const std::string made = Base64Encode(EnvelopeOf(envelope.get()));
  EXPECT_TRUE(prompter_->Unanswered() == 0 && prompter_->Transcript().size() == 1);

  ASSERT_NO_FATAL_FAILURE(Login());
  Answer opened = Decrypt(0, made);
  EXPECT_EQ(opened.hr, S_OK);
  EXPECT_EQ(opened.Text(), "secret");
  EXPECT_FALSE(LoggedIn());
  EXPECT_EQ(prompter_->Transcript().size(), 1u);
  // The next one asks again; cancelling it opens nothing.
  prompter_->Add(ScriptedAnswer::Cancel(PromptKind::Pin));
  opened = Decrypt(0, made);
  EXPECT_EQ(opened.hr, kCancelled);
  EXPECT_EQ(prompter_->Transcript().size(), 2u);
  EXPECT_FALSE(LoggedIn());
}

// One page's PIN opens nothing for another page: page 1 opens an RSA
// envelope (through the token's CSP) only after the CSP has asked it for
// the PIN, whether page 2 gave its PIN just before, signed with it, or has
// gone meanwhile; and after each opening the card is logged out again, so
// the next one asks again.
TEST_F(DeviceEnvelopeTest, AnotherPagesPinOpensNothingForThisPage) {
  ComPtr<IDispatch> soft = New("VELKEnvelopedData", kPage);
  ASSERT_EQ(Call(soft.get(), u"EncryptEx",
                 {Variant::Text("for page 1"), U4(3), Variant::Text(Cert64("RSAX")), U4(k3DesCbc), U4(1), U4(kP1),
                  U4(0)})
                .hr,
            S_OK);
  const std::string p1 = Base64Encode(EnvelopeOf(soft.get()));
  // The fixture logged the card in to set the token up, as a program that
  // never logged out would: that ends first.
  TheDevice()->EndLogin();
  constexpr script::PageSession kOther = 2;
  auto cspPins = [&] {
    std::ifstream in(sim_.root() / "dialogs.transcript");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.rfind("GetUserPin", 0) == 0 ? 1 : 0;
    return n;
  };
  struct Case {
    const char* name;
    std::function<void()> otherPage;
  };
  const Case cases[] = {
      {"nothing done elsewhere", [] {}},
      {"the other page verified its PIN",
       [&] { ASSERT_EQ(Verify(Bound(kOther).get(), 1, kUserPin).hr, S_OK); }},
      {"the other page verified its PIN and left",
       [&] {
         ASSERT_EQ(Verify(Bound(kOther).get(), 1, kUserPin).hr, S_OK);
         script::EndSession(kOther);
       }},
      {"the other page signed",
       [&] {
         ComPtr<IDispatch> other = Bound(kOther);
         ComPtr<IDispatch> signature = New("VELKSignedData", kOther);
         prompter_->Add(ScriptedAnswer::Pin(kUserPin));
         ASSERT_EQ(Call(other.get(), u"Sign",
                        {U4(2), Variant::Text("text"), U4(3), Variant::Text("1234567812345678"), U4(1), U4(0),
                         Obj(signature.get())})
                       .hr,
                   S_OK);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.otherPage());
    const size_t before = cspPins();
    const Answer opened = Decrypt(1 | k3DesCbc, p1);
    EXPECT_EQ(opened.hr, S_OK);
    EXPECT_EQ(opened.Text(), "for page 1");
    EXPECT_EQ(cspPins(), before + 1) << "the token's CSP asked this page for the PIN";
    EXPECT_FALSE(LoggedIn());
  }
}

// A token whose only RSA exchange key has 1024 bits: its envelopes carry a
// wrapped key of 128 bytes.
class DeviceEnvelope1024Test : public DeviceEnvelopeTest {
 protected:
  void PrepareToken() override {
    HCONTAINER rsa = RsaContainer("RSASMALL", 1024);
    ASSERT_NO_FATAL_FAILURE(ImportRsa1024Exchange(rsa, "RSAX1024"));
  }
  // An RSA-1024 key of OpenSSL and its certificate imported as the
  // container's exchange pair; the token's record holds each value at the
  // end of its field.
  void ImportRsa1024Exchange(HCONTAINER c, const std::string& name) {
    ASSERT_TRUE(
        ca_.Issue(name, "/CN=" + name, "keyUsage=critical,keyEncipherment,dataEncipherment\n", "", "", "rsa1024"));
    testkit::PkeyPtr key = testkit::LoadKey(KeyPem(name));
    ASSERT_TRUE(key);
    RSAPRIVATEKEYBLOBEX blob{};
    blob.BitLen = 1024;
    auto put = [&](const char* param, uint8_t* field, int fieldWidth, int width) {
      BIGNUM* v = nullptr;
      ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), param, &v), 1);
      ASSERT_EQ(BN_bn2binpad(v, field + fieldWidth - width, width), width);
      BN_clear_free(v);
    };
    put(OSSL_PKEY_PARAM_RSA_N, blob.Modulus, 256, 128);
    put(OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, 4, 4);
    put(OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, 256, 128);
    put(OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, 128, 64);
    put(OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, 128, 64);
    put(OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, 128, 64);
    put(OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, 128, 64);
    put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, 128, 64);
    auto import = Extra<decltype(&::SKF_ImportRSAKeyPairEx)>("SKF_ImportRSAKeyPairEx");
    ASSERT_NE(import, nullptr);
    ASSERT_EQ(import(c, 0, blob), 0u);
    OPENSSL_cleanse(&blob, sizeof blob);
    ASSERT_EQ(ImportCert(c, false, ca_.File(name + ".der")), 0u);
  }
};

// Nothing said: a header of 128 is an RSA P1 envelope, opened with
// triple-DES; the same when all is said.
TEST_F(DeviceEnvelope1024Test, AHeaderOf128IsAnRsaP1Envelope) {
  ComPtr<IDispatch> soft = New("VELKEnvelopedData", kPage);
  ASSERT_EQ(Call(soft.get(), u"EncryptEx",
                 {Variant::Text("a small key's envelope"), U4(3), Variant::Text(Cert64("RSAX1024")), U4(k3DesCbc),
                  U4(1), U4(kP1), U4(0)})
                .hr,
            S_OK);
  const std::string envelope = Base64Encode(EnvelopeOf(soft.get()));
  ASSERT_EQ(HeaderLength(Base64Decode(envelope).value_or(Buffer(4))), 128u);
  for (const ULONG algs : {0ul, 1ul | k3DesCbc}) {
    SCOPED_TRACE(algs);
    const Answer opened = DecryptEx(algs, Variant::Text(envelope), algs == 0 ? 0 : kP1, Variant::Null());
    EXPECT_EQ(opened.hr, S_OK);
    EXPECT_EQ(opened.Text(), "a small key's envelope");
  }
  // A device-made envelope for the small key opens too.
  ComPtr<IDispatch> made = New("VELKEnvelopedData", kPage);
  ASSERT_EQ(EncryptEx(Variant::Text("made on the token"), 3, Cert64("RSAX1024"), k3DesCbc, kP1, made.get()).hr, S_OK);
  const Answer opened = Decrypt(0, Base64Encode(EnvelopeOf(made.get())));
  EXPECT_EQ(opened.hr, S_OK);
  EXPECT_EQ(opened.Text(), "made on the token");
  EXPECT_TRUE(prompter_->Transcript().empty());
}

}  // namespace
}  // namespace device_test
