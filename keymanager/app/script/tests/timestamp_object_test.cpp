// The timestamp object as a page uses it: responses of the test
// time-stamping authority loaded as Base64, read, and verified against a
// digest, a text and a file the user agrees to; forged and foreign
// responses refused; error objects for failed calls.
#include "app/script/velk_timestamp.h"

#include <openssl/evp.h>

#include <algorithm>
#include <regex>

#include "app/prompter/scripted_prompter.h"
#include "app/script/script_object.h"
#include "foundation/support/base64.h"
#include "foundation/timestamp/tests/timestamp_fixture.h"
#include "data_page_calls.h"
#include "velk/automation/error_info.h"

namespace tessmoor::tstest {
namespace {

using namespace tessmoor::script;
using app::PromptKind;
using app::PromptResult;
using app::ScriptedAnswer;
using app::ScriptedPrompter;
using script_test::PageCall;
using script_test::Str;
using script_test::Text;
using script_test::U4;
using velk::ComPtr;

// Casts a raw 32-bit code to HRESULT, so the expected failure codes, all above 0x7FFFFFFF, can be
// written as unsigned hex literals.
constexpr HRESULT Hr(uint32_t v) { return static_cast<HRESULT>(v); }

std::string B64(const Bytes& b) { return Base64Encode(b); }

// Builds on TimestampTest, whose Tsa() supplies the prepared responses and files; each test gets
// an object tied to the scripted prompter.
class TimestampObjectTest : public TimestampTest {
 protected:
  void SetUp() override {
    TimestampTest::SetUp();
    object_ = Make(&prompter_);
  }
  // Passing nullptr makes an object with no one to ask, which the last case of the verify test
  // uses.
  ComPtr<IDispatch> Make(app::Prompter* prompter) {
    for (const ScriptClass& c : ScriptClasses()) {
      if (c.name == "VELKTimestamp") return CreateScriptObject(c, count_, TimestampBehaviour(prompter));
    }
    return {};
  }
  HRESULT Load(const Bytes& der) { return PageCall(object_.get(), "FromString", {Str(B64(der))}).hr; }
  // Queues one consent answer for the next call that asks.
  void Consent(bool yes) {
    ScriptedAnswer a = ScriptedAnswer::Of(PromptKind::Consent, yes ? PromptResult::Ok : PromptResult::Cancel);
    a.consent = yes;
    prompter_.Add(a);
  }

  velk::ObjectCount count_;
  ScriptedPrompter prompter_;
  ComPtr<IDispatch> object_;
};

TEST_F(TimestampObjectTest, ResponseIsReadBackAsThePageSeesIt) {
  const Bytes response = Tsa().Read("msg.tsr");
  ASSERT_EQ(Load(response), S_OK);
  auto time = PageCall(object_.get(), "LocalTime", {});
  EXPECT_EQ(time.hr, S_OK);
  // Only the shape is checked, date and time to the second, because the value depends on when the
  // response was made.
  EXPECT_TRUE(std::regex_match(Text(time), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << Text(time);
  auto imprint = PageCall(object_.get(), "messageImprint", {});
  // The message imprint is the Base64 of the SHA-256 digest of msg.bin, the message the response
  // was made for.
  EXPECT_EQ(Text(imprint), B64(Digest(EVP_sha256(), Tsa().Read("msg.bin"))));
  auto alg = PageCall(object_.get(), "messageImprintAlg", {});
  EXPECT_EQ(alg.hr, S_OK);
  EXPECT_EQ(alg.value->ulVal, 0x800u);
  EXPECT_EQ(Text(PageCall(object_.get(), "certificate", {})), B64(Tsa().Read("tsa.der")));
  auto signature = PageCall(object_.get(), "signature", {});
  EXPECT_EQ(signature.hr, S_OK);
  EXPECT_EQ(Base64Decode(Text(signature)).value_or(Bytes{}).size(), 256u);  // RSA-2048
  EXPECT_EQ(Text(PageCall(object_.get(), "ToString", {})), B64(response));

  ASSERT_EQ(Load(Tsa().Read("sm3.tsr")), S_OK);
  // A response made over another digest reports a different algorithm value.
  EXPECT_EQ(PageCall(object_.get(), "messageImprintAlg", {}).value->ulVal, 0x4000u);
}

TEST_F(TimestampObjectTest, VerifiesWithDigestTextAndAgreedFile) {
  ASSERT_EQ(Load(Tsa().Read("msg.tsr")), S_OK);
  const Bytes digest = Digest(EVP_sha256(), Tsa().Read("msg.bin"));
  Bytes other = digest;
  other[0] ^= 1;
  // An empty certificate string makes Verify use the certificate inside the response.
  EXPECT_EQ(PageCall(object_.get(), "Verify", {Str("")}).hr, S_OK);
  EXPECT_EQ(PageCall(object_.get(), "verifyWithDigest", {Str(B64(digest)), U4(0x800), Str("")}).hr, S_OK);
  // A changed digest gives a mismatch code of its own, apart from the argument errors below.
  EXPECT_EQ(PageCall(object_.get(), "verifyWithDigest", {Str(B64(other)), U4(0x800), Str("")}).hr, Hr(0x82000001));
  EXPECT_EQ(PageCall(object_.get(), "verifyWithDigest", {Str(""), U4(0x800), Str("")}).hr, Hr(0x81000004));
  // As with FromString, an empty string and a string that is not Base64 give different codes.
  EXPECT_EQ(PageCall(object_.get(), "verifyWithDigest", {Str("*"), U4(0x800), Str("")}).hr, Hr(0x81000010));

  struct Case {
    const char* text;
    ULONG charset;
    HRESULT hr;
  };
  // Charsets 0, 1 and 3 all give the same bytes for this ASCII text and pass; 4 and an empty text
  // are refused as arguments.
  const Case texts[] = {
      {"the message", 3, S_OK},  {"the message", 0, S_OK},         {"the message", 1, S_OK},
      {"the message", 2, Hr(0x82000001)},  // UTF-16LE bytes are another message
      {"the messagE", 3, Hr(0x82000001)},  {"the message", 4, Hr(0x81000004)}, {"", 3, Hr(0x81000004)},
  };
  for (const Case& k : texts) {
    EXPECT_EQ(PageCall(object_.get(), "verifyWithMessage", {Str(k.text), U4(k.charset), U4(0x800), Str(""), Str(""),
                                                             Str("")})
                  .hr,
              k.hr)
        << k.text << " " << k.charset;
  }

  // A file: read only when the user agrees to its path.
  ASSERT_EQ(Load(Tsa().Read("f1m.tsr")), S_OK);
  const std::string file = Tsa().Path("f1m.bin");
  auto withFile = [&](const std::string& path) {
    return PageCall(object_.get(), "verifyWithFile", {Str(path), U4(0x800), Str(""), Str(""), Str("")}).hr;
  };
  Consent(true);
  // Each file check asks once: yes passes, no gives the refusal code, and yes on msg.bin reaches
  // the digest mismatch.
  EXPECT_EQ(withFile(file), S_OK);
  Consent(false);
  EXPECT_EQ(withFile(file), Hr(0x81000007));
  Consent(true);
  EXPECT_EQ(withFile(Tsa().Path("msg.bin")), Hr(0x82000001));
  // ".." is refused before anyone is asked.
  EXPECT_EQ(withFile(Tsa().Path("root/../f1m.bin")), Hr(0x81000004));
  // Three questions only, so the path with .. asked none.
  EXPECT_EQ(prompter_.Transcript().size(), 3u);
  EXPECT_EQ(prompter_.Unanswered(), 0u);

  // Without anyone to ask, a file is refused.
  ComPtr<IDispatch> unattended = Make(nullptr);
  ASSERT_EQ(PageCall(unattended.get(), "FromString", {Str(B64(Tsa().Read("f1m.tsr")))}).hr, S_OK);
  // The object has no prompter, so the file is refused with the same code as a refusal.
  EXPECT_EQ(PageCall(unattended.get(), "verifyWithFile", {Str(file), U4(0x800), Str(""), Str(""), Str("")}).hr,
            Hr(0x81000007));
}

TEST_F(TimestampObjectTest, ForgedAndCertificateLessResponses) {
  Bytes forged = Tsa().Read("msg.tsr");
  // 0x18 0x0F is the DER tag of a GeneralizedTime and its length of 15 characters,
  // YYYYMMDDHHMMSSZ.
  const Bytes genTimeTag = {0x18, 0x0F};
  auto at = std::search(forged.begin(), forged.end(), genTimeTag.begin(), genTimeTag.end());
  ASSERT_NE(at, forged.end());
  // at[15] is the last digit of the seconds: a 0 becomes 1 and any other digit drops by one, so
  // the time changes but stays a valid digit.
  at[15] = at[15] == '0' ? '1' : static_cast<uint8_t>(at[15] - 1);
  ASSERT_EQ(Load(forged), S_OK);
  const Bytes digest = Digest(EVP_sha256(), Tsa().Read("msg.bin"));
  // The altered time breaks the signature over the token, which gives a code distinct from a
  // digest mismatch.
  EXPECT_EQ(PageCall(object_.get(), "Verify", {Str("")}).hr, Hr(0x82000003));
  EXPECT_EQ(PageCall(object_.get(), "verifyWithDigest", {Str(B64(digest)), U4(0x800), Str("")}).hr, Hr(0x82000003));

  // No signer certificate inside: an empty certificate, and verification
  // needs the server certificate.
  ASSERT_EQ(Load(Tsa().Read("nocert.tsr")), S_OK);
  auto cert = PageCall(object_.get(), "certificate", {});
  EXPECT_EQ(cert.hr, S_OK);
  EXPECT_EQ(Text(cert), "");
  // With no certificate inside and none given, Verify is refused; passing the authority's DER as
  // Base64 makes it pass.
  EXPECT_EQ(PageCall(object_.get(), "Verify", {Str("")}).hr, Hr(0x81000004));
  EXPECT_EQ(PageCall(object_.get(), "Verify", {Str(B64(Tsa().Read("tsa.der")))}).hr, S_OK);
}

TEST_F(TimestampObjectTest, HeldStateAndSigningNotOffered) {
  // Nothing held yet.
  EXPECT_EQ(PageCall(object_.get(), "LocalTime", {}).hr, Hr(0x8100000B));
  EXPECT_EQ(PageCall(object_.get(), "Verify", {Str("")}).hr, Hr(0x8100000B));
  struct Case {
    std::string text;
    HRESULT hr;
  };
  const Case loads[] = {
      {"", Hr(0x81000004)},
      {"!!not base64!!", Hr(0x81000010)},
      {B64(Tsa().Read("tsa.der")), Hr(0x81000006)},  // Base64 of something else
  };
  for (const Case& k : loads) {
    EXPECT_EQ(PageCall(object_.get(), "FromString", {Str(k.text)}).hr, k.hr) << k.text;
  }
  EXPECT_EQ(PageCall(object_.get(), "LocalTime", {}).hr, Hr(0x8100000B));

  // signWithFile leaves the held one; the other two drop it.
  ASSERT_EQ(Load(Tsa().Read("msg.tsr")), S_OK);
  // With an address and a path, the call is refused as not offered, and the held response stays,
  // as the ToString below shows.
  EXPECT_EQ(PageCall(object_.get(), "signWithFile", {Str("http://127.0.0.1/"), Str("/x"), U4(0x800), Str(""), Str("")})
                .hr,
            Hr(0x81000005));
  EXPECT_EQ(PageCall(object_.get(), "ToString", {}).hr, S_OK);
  EXPECT_EQ(PageCall(object_.get(), "signWithFile", {Str("s"), Str(""), U4(0x800), Str(""), Str("")}).hr,
            Hr(0x81000004));
  EXPECT_EQ(PageCall(object_.get(), "signWithDigest", {Str("s"), Str("AAAA"), U4(0x800)}).hr, Hr(0x81000005));
  EXPECT_EQ(PageCall(object_.get(), "ToString", {}).hr, Hr(0x8100000B));
  ASSERT_EQ(Load(Tsa().Read("msg.tsr")), S_OK);
  // Charset 9 is refused as an argument, yet the held response is gone afterwards.
  EXPECT_EQ(PageCall(object_.get(), "signWithMessage", {Str("s"), Str("m"), U4(9), U4(0x800), Str(""), Str("")}).hr,
            Hr(0x81000004));
  EXPECT_EQ(PageCall(object_.get(), "ToString", {}).hr, Hr(0x8100000B));
  // With charset 3 the arguments are accepted, and the call is refused as not offered.
  EXPECT_EQ(PageCall(object_.get(), "signWithMessage", {Str("s"), Str("m"), U4(3), U4(0x800), Str(""), Str("")}).hr,
            Hr(0x81000005));

  // A failed call leaves an error object that Invoke hands to the page.
  EXCEPINFO excep{};
  // Invoking dispatch id 14 with no arguments and an EXCEPINFO returns DISP_E_EXCEPTION; scode
  // carries the same code as the nothing-held calls above, and bstrDescription carries the
  // message.
  EXPECT_EQ(object_->Invoke(14, IID_NULL, 1033, DISPATCH_METHOD, nullptr, nullptr, &excep, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, Hr(0x8100000B));
  ASSERT_NE(excep.bstrDescription, nullptr);
  EXPECT_EQ(velk::Utf16ToUtf8(excep.bstrDescription), "m_pTS is NULL!");
  // Releases the strings placed in excep.
  velk::ClearExcepInfo(&excep);
}

}  // namespace
}  // namespace tessmoor::tstest
