// The device object's authorisation requests, certificate requests and
// imports over the emulated token: requests opened with the authority's
// key by the openssl tool, answers made with the key found in them, and
// what the token holds afterwards.
#include <dlfcn.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <cstring>
#include <string>
#include <vector>

#include "app/script/authority_certificate.h"
#include "device_fixture.h"
#include "devices/tests/enveloped_key_pair.h"
#include "host_crypto.h"
#include "sm2_host.h"
#include "foundation/support/log_settings.h"
#include "foundation/support/registry_values.h"

namespace device_test {

// 3DES-CBC among the symmetric algorithm numbers of the scripting methods.
inline constexpr uint32_t kSymm3DesCbc = 0x8;
namespace {

using testkit::Bytes;

// The code ImportCert gives for a certificate text that is not Base64.
inline constexpr HRESULT kNotBase64 = static_cast<HRESULT>(0x81000010u);

// Encodes raw bytes as the Base64 text the scripting methods take.
std::string B64(const Bytes& bytes) { return Base64Encode(bytes); }

// A text that does not decode is recorded as a test failure, and the result is empty bytes so the
// caller can go on and fail on its own checks.
Bytes FromB64(const std::string& text) {
  const std::optional<std::vector<uint8_t>> bytes = Base64Decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes());
}

// Reads a little-endian word, so 24 00 00 00 reads as 36. Fewer than four bytes left gives
// 0xFFFFFFFF, which fails any length or type the tests compare it with.
uint32_t Le32(const Bytes& b, size_t at) {
  if (at + 4 > b.size()) return 0xFFFFFFFF;
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// Wraps the flag arguments of the certificate and PKCS#12 methods.
Variant AutomationBool(bool value) { return Variant::Bool(value); }

// Stores the DER as a binary value under the key manager's machine-wide configuration key. Later
// requests encrypt for this certificate's key.
void SetAuthoritySetting(const Bytes& der) {
  RegKey key = RegKey::Create(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey);
  ASSERT_TRUE(key);
  ASSERT_EQ(velk_reg_set_value(key.get(), script::kAuthorityCertificateValue, VELK_REG_BINARY, der.data(),
                               static_cast<uint32_t>(der.size())),
            0);
}

// Removes the value if the key opens. A missing value is not an error, which lets TearDown call
// this unconditionally.
void ClearAuthoritySetting() {
  if (RegKey key = RegKey::Create(VELK_HKEY_LOCAL_MACHINE, kKeyManagerConfigKey)) {
    velk_reg_delete_value(key.get(), script::kAuthorityCertificateValue);
  }
}

// True while the device holds an authorisation key for the session. The tests use this to see
// whether a code was consumed, or whether a method stopped before reaching it.
bool KeyPending(script::PageSession session) {
  Key key{};
  return CDeviceManager::GetInstance()->GetDevice(0)->GetAuthCodeKey(session, &key);
}

// What a request carries once the authority has opened it.
struct OpenedRequest {
  // The fields of the opened plaintext in order. total is the plaintext's whole size, so the tests
  // can check that nothing follows the key.
  uint32_t typeLength = 0;
  uint32_t type = 0;
  Bytes serial;
  uint32_t blobLength = 0;
  Bytes blobHeader;
  Key key{};
  size_t total = 0;
};

class DeviceKeyTest : public AuthCodeTest {
 protected:
  // Every test of this suite starts with a 1024-bit RSA authority in the setting.
  void SetUp() override {
    AuthCodeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(UseAuthority("authority", 1024));
  }
  void TearDown() override {
    // The setting is removed before the base teardown, so a later test without this suite sees the
    // built-in authority.
    ClearAuthoritySetting();
    AuthCodeTest::TearDown();
  }

  // A self-signed authority with an RSA key of `bits`, made the setting;
  // its private key stays in name.key.pem for opening requests.
  void UseAuthority(const std::string& name, int bits) {
    // Makes a 30-day self-signed certificate. -nodes leaves the private key unencrypted so Open
    // can use it without a password.
    ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl req -x509 -newkey rsa:" + std::to_string(bits) + " -nodes -keyout " +
                                             name + ".key.pem -subj '/CN=" + name +
                                             "' -days 30 -outform DER -out " + name + ".cert.der 2>/dev/null"));
    const Bytes der = testkit::ReadFile(dir_ / (name + ".cert.der"));
    ASSERT_FALSE(der.empty());
    ASSERT_NO_FATAL_FAILURE(SetAuthoritySetting(der));
    authority_ = name;
  }

  // The request text opened with the authority's key by the openssl tool:
  // Base64, bytes reversed, RSA PKCS#1 v1.5.
  OpenedRequest Open(const std::string& text) {
    // Plaintext layout: type length, type, serial length n, serial, blob length, 12-byte blob
    // header, then the key. The check of 12 + n + 40 covers the blob length, the header and the
    // key that follow the serial. For example, the padded serial of 32 gives 84 bytes.
    OpenedRequest opened;
    Bytes cipher = FromB64(text);
    // The request carries its cipher bytes in the reverse of the order openssl's pkeyutl reads.
    std::reverse(cipher.begin(), cipher.end());
    EXPECT_TRUE(testkit::WriteFile(dir_ / "request.bin", cipher));
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl pkeyutl -decrypt -inkey " + authority_ +
                                             ".key.pem -pkeyopt rsa_padding_mode:pkcs1 -in request.bin -out request.plain"));
    const Bytes plain = testkit::ReadFile(dir_ / "request.plain");
    opened.total = plain.size();
    opened.typeLength = Le32(plain, 0);
    opened.type = Le32(plain, 4);
    const uint32_t n = Le32(plain, 8);
    // A plaintext too short for its declared serial is recorded as a failure, and only the first
    // three fields are returned. This keeps the reads below from running past the end.
    if (plain.size() < 12 + size_t{n} + 40) {
      ADD_FAILURE() << "request plaintext of " << plain.size() << " bytes, serial length " << n;
      return opened;
    }
    opened.serial.assign(plain.begin() + 12, plain.begin() + 12 + n);
    opened.blobLength = Le32(plain, 12 + n);
    opened.blobHeader.assign(plain.begin() + 16 + n, plain.begin() + 28 + n);
    std::copy_n(plain.begin() + 28 + n, opened.key.size(), opened.key.begin());
    return opened;
  }

  // GenAuthReqCode takes only the code type and returns the Base64 request text.
  Answer Request(IDispatch* device, ULONG type) { return Call(device, u"GenAuthReqCode", {Variant::UInt32(type)}); }

  // The authority's type-4 answer to a request text.
  std::string ImportCode(const std::string& requestText, const std::string& soPin = kAdminPin) {
    // The key opened from the request, with this token's serial and the SO PIN, makes the type-4
    // code that the import methods check.
    return Encrypt(Open(requestText).key, Fields(4, serial_, soPin));
  }

  // An SM2 request of the device with a new key pair; the PIN dialog is
  // answered. Returns the two halves.
  std::pair<std::string, std::string> Sm2Request(IDispatch* device, const Variant& generate = AutomationBool(true)) {
    // The SM2 request shows a PIN dialog, so the answer is queued before the call. Without it the
    // scripted prompter has nothing to answer with.
    prompter_->Add(ScriptedAnswer::Pin(kUserPin));
    // Arguments: algorithm 2, whether to generate a new key pair, 256 bits, and the subject.
    const Answer a = Call(device, u"GenCertRequest",
                          {Variant::UInt32(2), generate, Variant::UInt32(256), Variant::Text("CN=keys")});
    EXPECT_EQ(a.hr, S_OK);
    const std::string text = a.Text();
    // The result is two Base64 halves joined by exactly one '|': the public key blob and the
    // authorisation request.
    EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 1) << text;
    const size_t bar = text.find('|');
    // With no separator the test has already failed above, and an empty pair is returned.
    if (bar == std::string::npos) return {};
    return {text.substr(0, bar), text.substr(bar + 1)};
  }

  // A certificate of the SM2 authority for the public key of a request.
  Bytes CertificateFor(const std::string& name, const std::string& request) {
    // The copy is limited to the smaller size, so a blob of the wrong length, already reported,
    // cannot overrun either buffer. The public key is then written out as PEM and certified.
    const Bytes blob = FromB64(request);
    EXPECT_EQ(blob.size(), sizeof(ECCPUBLICKEYBLOB));
    ECCPUBLICKEYBLOB key{};
    std::memcpy(&key, blob.data(), std::min(blob.size(), sizeof key));
    EXPECT_TRUE(WritePublicKeyPem(dir_ / (name + ".pub.pem"), key));
    EXPECT_TRUE(Issue(name));
    return Der(name);
  }

  // What the authority sends for an SM2 request: the signing certificate,
  // an exchange certificate and its key pair enveloped for the request's
  // key (all Base64).
  struct Sm2Issue {
    std::string sign;
    std::string exch;
    std::string pair;
  };
  Sm2Issue IssueSm2(const std::string& request) {
    // Three Base64 texts: the signing certificate, the exchange certificate, and the exchange key
    // pair enveloped for the request's public key.
    Sm2Issue out;
    out.sign = B64(CertificateFor("sign", request));
    // The exchange certificate gets an SM2 key and encipherment usage. Its key file is read back
    // below for the envelope.
    EXPECT_TRUE(ca_.Issue("exch", "/CN=exch", "keyUsage=critical,keyEncipherment,dataEncipherment\n", "", "", "sm2"));
    out.exch = B64(ca_.File("exch.der"));
    const testkit::PkeyPtr exchKey = testkit::LoadKey(ca_.dir() + "/exch.key.pem");
    EXPECT_TRUE(exchKey);
    const Bytes blob = FromB64(request);
    ECCPUBLICKEYBLOB signingKey{};
    std::memcpy(&signingKey, blob.data(), std::min(blob.size(), sizeof signingKey));
    // If the exchange key did not load, pair stays empty and the import that uses it fails.
    if (exchKey) out.pair = B64(EnvelopedKeyPair(signingKey, exchKey.get()));
    return out;
  }

  // Reads the count through the scripting method, so it reflects the token as a page would see it.
  static ULONG CertificateCount(IDispatch* device) {
    const Answer a = Call(device, u"CertificateCount");
    EXPECT_EQ(a.hr, S_OK);
    return a.Number();
  }

  // The base name of the current authority's files, which Open uses to find the private key.
  std::string authority_;
};

TEST_F(DeviceKeyTest, BuiltInAuthorityIsA1024BitRsaCertificate) {
  // Prints the built-in certificate with openssl and checks its text for an RSA key of 1024 bits.
  const std::span<const uint8_t> der = script::BuiltInAuthorityCertificate();
  ASSERT_TRUE(testkit::WriteFile(dir_ / "builtin.der", Bytes(der.begin(), der.end())));
  ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl x509 -inform DER -in builtin.der -noout -text > builtin.txt"));
  const Bytes text = testkit::ReadFile(dir_ / "builtin.txt");
  const std::string shown(text.begin(), text.end());
  EXPECT_NE(shown.find("rsaEncryption"), std::string::npos);
  EXPECT_NE(shown.find("Public-Key: (1024 bit)"), std::string::npos);

  // Without the setting the built-in key encrypts: 128 bytes, 172 characters.
  ClearAuthoritySetting();
  // A 1024-bit RSA key gives 128 bytes of cipher. Base64 of 128 bytes is 43 groups of 4, which is
  // 172 characters.
  ComPtr<IDispatch> device = Bound(1);
  const Answer a = Request(device.get(), 1);
  ASSERT_EQ(a.hr, S_OK);
  EXPECT_EQ(a.Text().size(), 172u);
}

// Both serial-number forms: the SKF side's 32 padded bytes here, the
// PKCS#11 side's bare text in the suite below.
TEST_F(DeviceKeyTest, RequestCarriesTypeSerialAndTheKeyThatOpensTheAnswer) {
  ComPtr<IDispatch> device = Bound(1);
  // Each accepted type gives one RSA block that opens to the same layout.
  for (ULONG type : {1u, 2u, 4u}) {
    const Answer a = Request(device.get(), type);
    ASSERT_EQ(a.hr, S_OK) << type;
    EXPECT_EQ(a.Text().size(), 172u);
    const OpenedRequest r = Open(a.Text());
    // 84 = 4 + 4 (type) + 4 + 32 (serial) + 4 + 12 (header) + 24 (key).
    EXPECT_EQ(r.total, 84u);
    EXPECT_EQ(r.typeLength, 4u);
    EXPECT_EQ(r.type, type);
    // On this side the serial is zero-filled to 32 bytes.
    Bytes padded(32, 0);
    std::copy(serial_.begin(), serial_.end(), padded.begin());
    EXPECT_EQ(r.serial, padded);
    EXPECT_EQ(r.blobLength, 36u);
    // The 12-byte blob header is compared literally, and the stated blob length of 36 is checked
    // alongside it.
    EXPECT_EQ(r.blobHeader, (Bytes{0x08, 0x02, 0x00, 0x00, 0x03, 0x66, 0x00, 0x00, 24, 0, 0, 0}));
  }

  // The key in the latest request opens its answer.
  ASSERT_NO_FATAL_FAILURE(LockUserPin(device.get()));
  // Only the newest request's key can open a code.
  const Answer a = Request(device.get(), 2);
  ASSERT_EQ(a.hr, S_OK);
  const OpenedRequest r = Open(a.Text());
  // A type-2 code made with that key unlocks the user PIN with a new one, and the new PIN then
  // verifies.
  EXPECT_EQ(Unlock(device.get(), Encrypt(r.key, Fields(2, serial_, kAdminPin)), "Fresh#Pin1").hr, S_OK);
  EXPECT_EQ(Verify(device.get(), 1, "Fresh#Pin1").hr, S_OK);
}

// An answer made under another random key decrypts to noise: its padding
// fails, or, for about one key in 256, the padding holds and its fields do
// not parse.
bool OpenedWithAnotherKey(HRESULT hr) { return hr == kFailed || hr == kInvalidData; }

TEST_F(DeviceKeyTest, RequestArgumentsAndReplacedKeys) {
  ComPtr<IDispatch> device = Bound(1);
  // An unknown type leaves the pending key as it was.
  ASSERT_NO_FATAL_FAILURE(Pending(1));
  // Types 0, 3 and 5 are refused with kBadArgument and must not replace the key Pending set.
  for (ULONG type : {0u, 3u, 5u}) EXPECT_EQ(Request(device.get(), type).hr, kBadArgument) << type;
  ASSERT_NO_FATAL_FAILURE(LockUserPin(device.get()));
  // The code made with key_ still unlocks, which proves the refused requests left the pending key
  // untouched.
  EXPECT_EQ(Unlock(device.get(), Encrypt(key_, Fields(2, serial_, kAdminPin)), "Fresh#Pin1").hr, S_OK);

  // Two requests: the first one's answer no longer opens, and it used up
  // the second one's key.
  const std::string first = Request(device.get(), 2).Text();
  // The second request replaces the key of the first in the same session.
  const std::string second = Request(device.get(), 2).Text();
  ASSERT_NO_FATAL_FAILURE(LockUserPin(device.get()));
  EXPECT_PRED1(OpenedWithAnotherKey,
               Unlock(device.get(), Encrypt(Open(first).key, Fields(2, serial_, kAdminPin)), "Fresh#Pin2").hr);
  // The failed attempt with the first request's key consumed the second request's key, so no key
  // is bound any more.
  EXPECT_EQ(Unlock(device.get(), Encrypt(Open(second).key, Fields(2, serial_, kAdminPin)), "Fresh#Pin2").hr, kUnbound);
}

// Two pages asking for codes at once: each page's request keeps its own
// key, so neither cancels the other's answer; a page's key ends with the
// page.
TEST_F(DeviceKeyTest, OnePagesRequestDoesNotCancelAnothersPendingCode) {
  // Two objects in sessions 1 and 2, both bound to the same device.
  ComPtr<IDispatch> first = Bound(1);
  ComPtr<IDispatch> second = Bound(2);
  const std::string mine = Request(first.get(), 2).Text();
  const std::string theirs = Request(second.get(), 2).Text();
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(theirs.empty());
  // Each session holds its own pending key after its request.
  EXPECT_TRUE(KeyPending(1));
  EXPECT_TRUE(KeyPending(2));

  // The user PIN belongs to the token, so locking it through the first object locks it for both
  // pages.
  ASSERT_NO_FATAL_FAILURE(LockUserPin(first.get()));
  // A page cannot use the other page's answer: its own key does not open it.
  EXPECT_PRED1(OpenedWithAnotherKey,
               Unlock(second.get(), Encrypt(Open(mine).key, Fields(2, serial_, kAdminPin)), "Fresh#Pin1").hr);
  // The first page's own key still opens its code after the second page's failed attempt.
  EXPECT_EQ(Unlock(first.get(), Encrypt(Open(mine).key, Fields(2, serial_, kAdminPin)), "Fresh#Pin1").hr, S_OK);
  EXPECT_EQ(Verify(first.get(), 1, "Fresh#Pin1").hr, S_OK);

  // The second page's key was consumed by its failed unlock, so a new request is made before
  // checking that EndSession removes it.
  ASSERT_EQ(Request(second.get(), 2).hr, S_OK);
  ASSERT_TRUE(KeyPending(2));
  script::EndSession(2);
  EXPECT_FALSE(KeyPending(2)) << "the page's key ended with the page";
}

TEST_F(DeviceKeyTest, A2048BitAuthorityGivesALongerRequest) {
  // A 2048-bit key gives 256 bytes of cipher: 86 groups of 4, which is 344 characters. The
  // plaintext is still 84 bytes.
  ASSERT_NO_FATAL_FAILURE(UseAuthority("wide", 2048));
  ComPtr<IDispatch> device = Bound(1);
  const Answer a = Request(device.get(), 4);
  ASSERT_EQ(a.hr, S_OK);
  EXPECT_EQ(a.Text().size(), 344u);
  const OpenedRequest r = Open(a.Text());
  EXPECT_EQ(r.type, 4u);
  EXPECT_EQ(r.total, 84u);
}

// A setting that holds no RSA certificate makes no request (and never
// falls back to the built-in authority).
TEST_F(DeviceKeyTest, AnAuthorityWithoutRsaKeyMakesNoRequest) {
  // An EC P-256 certificate, which has no RSA key for the request.
  ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
                                       "ec.key.pem -subj '/CN=ec' -days 30 -outform DER -out ec.der 2>/dev/null"));
  ComPtr<IDispatch> device = Bound(1);
  // Two settings are tried in turn: the EC certificate, and a five-byte value too short to be a
  // certificate.
  for (const Bytes& setting : {testkit::ReadFile(dir_ / "ec.der"), Bytes{0x30, 0x03, 0x02, 0x01, 0x01}}) {
    ASSERT_NO_FATAL_FAILURE(SetAuthoritySetting(setting));
    const Answer a = Request(device.get(), 4);
    EXPECT_NE(a.hr, S_OK) << setting.size();
    // A refused request gives no text at all, or an empty variant.
    EXPECT_TRUE(a.NoText() || a.value->vt == VT_EMPTY);
  }
}

TEST_F(DeviceKeyTest, Sm2RequestAsksForThePinEveryTimeAndCarriesAnImportRequest) {
  ComPtr<IDispatch> device = Bound(1);
  // Logging in first shows that the SM2 request asks for the PIN even when the device is already
  // logged in.
  ASSERT_EQ(Verify(device.get(), 1, kUserPin).hr, S_OK);
  const auto [request, auth] = Sm2Request(device.get());
  EXPECT_EQ(prompter_->Transcript().size(), 1u) << "the dialog shows though the device is logged in";
  EXPECT_EQ(FromB64(request).size(), sizeof(ECCPUBLICKEYBLOB));
  // The second half is a type-4 authorisation request, the type the imports check.
  const OpenedRequest r = Open(auth);
  EXPECT_EQ(r.type, 4u);

  // A cancelled dialog ends it.
  prompter_->Add(ScriptedAnswer::Cancel(PromptKind::Pin));
  // A cancelled PIN dialog ends the request with kCancelled.
  EXPECT_EQ(Call(device.get(), u"GenCertRequest",
                 {Variant::UInt32(2), AutomationBool(true), Variant::UInt32(256), Variant::Text("CN=keys")})
                .hr,
            kCancelled);

  // An empty subject is refused before anything else.
  const size_t prompts = prompter_->Transcript().size();
  // The empty subject is refused with kBadArgument, and the transcript length shows that no dialog
  // was shown.
  EXPECT_EQ(Call(device.get(), u"GenCertRequest",
                 {Variant::UInt32(2), AutomationBool(true), Variant::UInt32(256), Variant::Text("")})
                .hr,
            kBadArgument);
  EXPECT_EQ(prompter_->Transcript().size(), prompts);
}

// A request first clears the containers without certificates, so the key
// pair kept is one that has its certificate.
TEST_F(DeviceKeyTest, WithoutGenerationTheCertifiedKeyPairIsRequestedAgain) {
  ComPtr<IDispatch> device = Bound(1);
  // A generated key pair, whose public key is then certified and imported as the signing
  // certificate.
  const std::string first = Sm2Request(device.get()).first;
  const Bytes der = CertificateFor("kept", first);
  ASSERT_EQ(Call(device.get(), u"ImportCert", {Variant::UInt32(2), AutomationBool(true), Variant::Text(B64(der))}).hr,
            S_OK);
  // With generation off, the request reuses the certified pair, and gives the same public key each
  // time.
  EXPECT_EQ(Sm2Request(device.get(), AutomationBool(false)).first, first);
  EXPECT_EQ(Sm2Request(device.get(), AutomationBool(false)).first, first);
  // With generation on, a new pair gives a different public key.
  EXPECT_NE(Sm2Request(device.get()).first, first);
}

TEST_F(DeviceKeyTest, ImportedCertificateIsTheTokensAndBindsToACertificateObject) {
  ComPtr<IDispatch> device = Bound(1);
  // The count before the import, because the token may already hold certificates.
  const ULONG before = CertificateCount(device.get());
  const auto [request, auth] = Sm2Request(device.get());
  const Bytes der = CertificateFor("signer", request);
  ASSERT_EQ(Call(device.get(), u"ImportCert", {Variant::UInt32(2), AutomationBool(true), Variant::Text(B64(der))}).hr,
            S_OK);
  const ULONG after = CertificateCount(device.get());
  EXPECT_EQ(after, before + 1);

  // One of the token's certificates is the imported one.
  bool found = false;
  for (ULONG i = 0; i < after; ++i) {
    // A fresh certificate object of session 1 for each index, bound by get_Certificate.
    ComPtr<IDispatch> cert = New("VELKCertificate", 1);
    ASSERT_EQ(Call(device.get(), u"get_Certificate", {Variant::UInt32(i), Variant::Object(cert.get())}).hr, S_OK);
    // A bound certificate carries a handle other than the two values checked here.
    const ULONG handle = script_test::HandleOf(cert.get());
    EXPECT_NE(handle, 0u);
    EXPECT_NE(handle, 0xFFFFFFFFu);
    const Answer subject = Call(cert.get(), u"Subject");
    ASSERT_EQ(subject.hr, S_OK);
    if (subject.Text().find("signer") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);

  // No object, or an index past the list.
  EXPECT_EQ(Call(device.get(), u"get_Certificate", {Variant::UInt32(0), Variant::Object(nullptr)}).hr, kBadArgument);
  // The result of the out-of-range call is ignored; only whether the object was bound is checked.
  ComPtr<IDispatch> spare = New("VELKCertificate", 1);
  Call(device.get(), u"get_Certificate", {Variant::UInt32(after), Variant::Object(spare.get())});
  EXPECT_EQ(script_test::HandleOf(spare.get()), 0u) << "nothing bound past the list";
}

TEST_F(DeviceKeyTest, ImportsCheckTheirTextsAndTheCodeBeforeTheToken) {
  ComPtr<IDispatch> device = Bound(1);
  const auto [request, auth] = Sm2Request(device.get());
  const std::string cert = B64(CertificateFor("signer", request));
  const ULONG before = CertificateCount(device.get());
  // A labelled call, so the failure message names the case.
  struct Case {
    const char* what;
    std::u16string member;
    std::vector<Variant> args;
  };
  // Each empty required text: 0x81000004, and the pending key stays.
  const Case empties[] = {
      {"dual without code", u"ImportDualCert", {Variant::UInt32(2), Variant::Text(cert), Variant::Text(cert), Variant::Text("")}},
      {"dual without exchange", u"ImportDualCert", {Variant::UInt32(2), Variant::Text(cert), Variant::Text(""), Variant::Text("x")}},
      {"pair without key pair", u"ImportDualCertAndKeyPair",
       {Variant::UInt32(2), Variant::Text(cert), Variant::Text(cert), Variant::Text(""), Variant::Text("x")}},
      {"pfx without file", u"ImportPfxCert", {Variant::UInt32(1), AutomationBool(true), Variant::Text(""), Variant::Text("x")}},
      {"key pair without code", u"ImportKeyPair",
       {Variant::UInt32(2), Variant::Text("AAAA"), Variant::UInt32(8), Variant::Text(""), Variant::Text("")}},
      {"lra without code", u"ImportEncryptedLRA", {Variant::Text("AAAA"), Variant::Text("")}},
      {"cert without text", u"ImportCert", {Variant::UInt32(2), AutomationBool(true), Variant::Text("")}},
  };
  // Each empty required text is refused before the code is decoded, so the request's key stays
  // pending.
  for (const Case& c : empties) {
    EXPECT_EQ(Call(device.get(), c.member, c.args).hr, kBadArgument) << c.what;
    EXPECT_TRUE(KeyPending(1)) << c.what;
  }

  // The request's key is still pending: a code of the wrong type or for
  // another token uses it up and is refused.
  EXPECT_EQ(Call(device.get(), u"ImportDualCert",
                 {Variant::UInt32(2), Variant::Text(cert), Variant::Text(cert),
                  Variant::Text(Encrypt(Open(auth).key, Fields(1, serial_, kAdminPin)))})
                .hr,
            kInvalidData);
  // The wrong-type code above used up the key, so even a correct code now finds no key bound.
  EXPECT_EQ(Call(device.get(), u"ImportDualCert",
                 {Variant::UInt32(2), Variant::Text(cert), Variant::Text(cert), Variant::Text(ImportCode(auth))})
                .hr,
            kUnbound);
  // A fresh request gives a new key, used below with a code for another serial.
  const std::string again = Request(device.get(), 4).Text();
  EXPECT_EQ(Call(device.get(), u"ImportDualCert",
                 {Variant::UInt32(2), Variant::Text(cert), Variant::Text(cert),
                  Variant::Text(Encrypt(Open(again).key, Fields(4, "TSIM0000000099", kAdminPin)))})
                .hr,
            kInvalidData);
  // A certificate that is not Base64.
  EXPECT_EQ(Call(device.get(), u"ImportCert", {Variant::UInt32(2), AutomationBool(true), Variant::Text("@@@")}).hr,
            kNotBase64);
  // None of the refused imports added a certificate.
  EXPECT_EQ(CertificateCount(device.get()), before);
}

TEST_F(DeviceKeyTest, SecondRequestMakesTheFirstOnesCodeUseless) {
  // The second SM2 request replaces the first's key in the session.
  ComPtr<IDispatch> device = Bound(1);
  const auto first = Sm2Request(device.get());
  const auto second = Sm2Request(device.get());
  const std::string cert = B64(CertificateFor("signer", second.first));
  // A code under the replaced key is refused with kFailed, as a code made with another key
  // decrypts to noise.
  EXPECT_EQ(Call(device.get(), u"ImportDualCert",
                 {Variant::UInt32(2), Variant::Text(cert), Variant::Text(cert), Variant::Text(ImportCode(first.second))})
                .hr,
            kFailed);
}

TEST_F(DeviceKeyTest, UpgradeOtherThanRsaToSm2IsRefusedBeforeAnyImport) {
  ComPtr<IDispatch> device = Bound(1);
  const auto [request, auth] = Sm2Request(device.get());
  const std::string cert = B64(CertificateFor("signer", request));
  const std::string code = ImportCode(auth);
  const ULONG before = CertificateCount(device.get());
  const size_t prompts = prompter_->Transcript().size();
  // Every algorithm pair tried here is refused with kBadArgument. The tests below accept 1 to 2.
  for (auto [oldAlg, newAlg] : {std::pair{2u, 1u}, std::pair{1u, 1u}, std::pair{2u, 2u}, std::pair{0u, 2u}}) {
    EXPECT_EQ(Call(device.get(), u"ImportUpgradedCertsAndKeyPair",
                   {Variant::UInt32(oldAlg), Variant::UInt32(newAlg), Variant::Text(cert), Variant::Text(cert),
                    Variant::Text("AAAA"), Variant::UInt32(0), Variant::Text(""), Variant::Text(code)})
                  .hr,
              kBadArgument)
        << oldAlg << "," << newAlg;
  }
  // Nothing was imported, no dialog was shown, and the code stayed undecoded.
  EXPECT_EQ(CertificateCount(device.get()), before);
  EXPECT_EQ(prompter_->Transcript().size(), prompts);
  EXPECT_TRUE(KeyPending(1)) << "the code was not decoded";
}

// Algorithm 2 with the enveloped exchange pair adds the signing and exchange certificates and
// consumes the key.
TEST_F(DeviceKeyTest, Sm2DualImportTakesTheEnvelopedExchangePair) {
  ComPtr<IDispatch> device = Bound(1);
  const ULONG before = CertificateCount(device.get());
  const auto [request, auth] = Sm2Request(device.get());
  const Sm2Issue issued = IssueSm2(request);
  ASSERT_EQ(Call(device.get(), u"ImportDualCertAndKeyPair",
                 {Variant::UInt32(2), Variant::Text(issued.sign), Variant::Text(issued.exch), Variant::Text(issued.pair),
                  Variant::Text(ImportCode(auth))})
                .hr,
            S_OK);
  EXPECT_EQ(CertificateCount(device.get()), before + 2);
  EXPECT_FALSE(KeyPending(1));
}

// Signing certificate, key pair, exchange certificate: on a token without
// RSA certificates nothing is deleted.
TEST_F(DeviceKeyTest, UpgradeImportsInOrderAndDeletesNothingWithoutRsaCertificates) {
  ComPtr<IDispatch> device = Bound(1);
  const ULONG before = CertificateCount(device.get());
  const auto [request, auth] = Sm2Request(device.get());
  const Sm2Issue issued = IssueSm2(request);
  ASSERT_EQ(Call(device.get(), u"ImportUpgradedCertsAndKeyPair",
                 {Variant::UInt32(1), Variant::UInt32(2), Variant::Text(issued.sign), Variant::Text(issued.exch),
                  Variant::Text(issued.pair), Variant::UInt32(0), Variant::Text(""), Variant::Text(ImportCode(auth))})
                .hr,
            S_OK);
  EXPECT_EQ(CertificateCount(device.get()), before + 2);
  // The log must not show an attempt to delete old-algorithm containers when the token has no RSA
  // certificates.
  EXPECT_FALSE(LogHolds(KmLog(), "Try to delete old alg certificate container"));

  // A signing certificate of another key stops the move before the code
  // is looked at.
  const auto second = Sm2Request(device.get());
  // A fresh request and its code, so a failure below cannot come from a consumed key.
  const std::string code = ImportCode(second.second);
  // The exchange certificate is passed in the signing slot and does not match the request's key.
  // The import is refused before the code is decoded.
  EXPECT_NE(Call(device.get(), u"ImportUpgradedCertsAndKeyPair",
                 {Variant::UInt32(1), Variant::UInt32(2), Variant::Text(issued.exch), Variant::Text(issued.exch),
                  Variant::Text(issued.pair), Variant::UInt32(0), Variant::Text(""), Variant::Text(code)})
                .hr,
            S_OK);
  // The key stays pending because the code was never reached.
  EXPECT_TRUE(KeyPending(1));
}

TEST_F(DeviceKeyTest, ImportsNeedABoundDevice) {
  // An object created directly, not through an enumerator, is unbound. Requests, imports and
  // certificate lookups then give kUnbound.
  ComPtr<IDispatch> device = New("VELKDevice", 1);
  EXPECT_EQ(Request(device.get(), 4).hr, kUnbound);
  EXPECT_EQ(Call(device.get(), u"ImportCert", {Variant::UInt32(2), AutomationBool(true), Variant::Text("AAAA")}).hr,
            kUnbound);
  ComPtr<IDispatch> cert = New("VELKCertificate", 1);
  EXPECT_EQ(Call(device.get(), u"get_Certificate", {Variant::UInt32(0), Variant::Object(cert.get())}).hr, kUnbound);
}

// The RSA side: the same token seen through "LQT Corvane CSP", its PIN
// dialogs answered with the user PIN; an RSA authority issues the
// certificates and makes the PKCS#12 files and key-pair blobs.
class DeviceKeyRsaTest : public DeviceKeyTest {
 protected:
  // The token is registered with the provider so its PIN dialogs get the user PIN. An RSA
  // authority is made for this suite's certificates.
  void SetUp() override {
    DeviceKeyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(csp_.Register(sim_.root(), kUserPin));
    ASSERT_TRUE(rsaCa_.Create(dir_.path(), "rsaca", "rsa", "/CN=Velk Script RSA CA"));
  }

  // An RSA request of the device with a new key pair: the request's DER in
  // name.req.der, and the authorisation request's text.
  std::string RsaRequest(IDispatch* device, const std::string& name, const char* subject) {
    // Algorithm 1, new key pair, 1024 bits. No answer is queued because the provider handles the
    // PIN.
    const Answer a = Call(device, u"GenCertRequest",
                          {Variant::UInt32(1), AutomationBool(true), Variant::UInt32(1024), Variant::Text(subject)});
    EXPECT_EQ(a.hr, S_OK);
    const std::string text = a.Text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 1) << text;
    const size_t bar = text.find('|');
    if (bar == std::string::npos) return {};
    // The request's DER is written out so openssl can verify, certify and extract its key.
    EXPECT_TRUE(testkit::WriteFile(dir_ / (name + ".req.der"), FromB64(text.substr(0, bar))));
    return text.substr(bar + 1);
  }
  // The RSA authority's certificate for name.req.der: name.der.
  Bytes IssueRequest(const std::string& name, bool exchange = false) {
    // Signing or encipherment key usage, chosen by `exchange`.
    testkit::WriteText(dir_ / (name + ".ext"), exchange ? "keyUsage=critical,keyEncipherment,dataEncipherment\n"
                                                        : "keyUsage=critical,digitalSignature,nonRepudiation\n");
    // The serial is increased before each use, so every certificate gets a distinct serial
    // starting at 0x5001.
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl x509 -req -inform DER -in " + name + ".req.der -CA '" +
                                             rsaCa_.dir() + "/ca.pem' -CAkey '" + rsaCa_.dir() +
                                             "/ca.key.pem' -sha256 -set_serial " + std::to_string(++rsaSerial_) +
                                             " -days 30 -extfile " + name + ".ext -outform DER -out " + name + ".der"));
    return testkit::ReadFile(dir_ / (name + ".der"));
  }
  // An exchange identity of the authority: name.der and name.p12 under
  // `password`.
  void ExchangeIdentity(const std::string& name, const std::string& password) {
    // The authority issues an RSA exchange identity. Its DER, key and PEM are copied into the test
    // directory and exported as PKCS#12 under `password`.
    ASSERT_TRUE(rsaCa_.Issue(name, "/CN=" + name, "keyUsage=critical,keyEncipherment,dataEncipherment\n", "", "",
                             "rsa"));
    ASSERT_TRUE(testkit::Sh(rsaCa_.dir(), "cp " + name + ".der " + name + ".key.pem " + name + ".pem '" +
                                              dir_.path() + "'/ && openssl pkcs12 -export -in " + name +
                                              ".pem -inkey " + name + ".key.pem -passout pass:" + password +
                                              " -out '" + dir_.path() + "/" + name + ".p12'"));
  }
  // `plain` enciphered with 3DES-CBC (zero IV, PKCS#7) under a session key
  // wrapped for the public key of name.req.der: (wrapped key as openssl
  // writes it, cipher).
  std::pair<Bytes, Bytes> Envelope(const std::string& name, const Bytes& plain) {
    // The hex text is read in pairs, excluding its terminator. Its 48 characters give a 24-byte
    // session key.
    static constexpr char kSessionKeyHex[] = "0123456789ABCDEFFEDCBA98765432100011223344556677";
    Bytes session;
    for (size_t i = 0; i + 1 < sizeof kSessionKeyHex - 1; i += 2) {
      session.push_back(static_cast<uint8_t>(std::stoi(std::string(kSessionKeyHex + i, 2), nullptr, 16)));
    }
    EXPECT_TRUE(testkit::WriteFile(dir_ / "session.key", session));
    EXPECT_TRUE(testkit::WriteFile(dir_ / "envelope.in", plain));
    // Extracts the request's public key, wraps the session key with pkeyutl's default padding, and
    // enciphers the body with enc, which pads by default.
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl req -inform DER -in " + name + ".req.der -pubkey -noout -out " +
                                             name + ".pub.pem && openssl pkeyutl -encrypt -pubin -inkey " + name +
                                             ".pub.pem -in session.key -out session.wrapped && openssl enc "
                                             "-des-ede3-cbc -K " + std::string(kSessionKeyHex) +
                                             " -iv 0000000000000000 -in envelope.in -out envelope.out"));
    return {testkit::ReadFile(dir_ / "session.wrapped"), testkit::ReadFile(dir_ / "envelope.out")};
  }
  // Base64 of a file in the test directory.
  std::string File64(const std::string& file) { return B64(testkit::ReadFile(dir_ / file)); }
  // An exchange identity of the authority imported as a PKCS#12 file under
  // the SO PIN of a fresh import code.
  void ImportIdentity(IDispatch* device, const std::string& name) {
    // The PKCS#12 password is kAdminPin, which is also the SO PIN in the code. The code is made
    // from a fresh type-4 request.
    ASSERT_NO_FATAL_FAILURE(ExchangeIdentity(name, kAdminPin));
    ASSERT_EQ(Call(device, u"ImportPfxCert",
                   {Variant::UInt32(1), AutomationBool(false), Variant::Text(File64(name + ".p12")),
                    Variant::Text(ImportCode(Request(device, 4).Text()))})
                  .hr,
              S_OK);
  }

  TokenCsp csp_;
  testkit::TestCa rsaCa_;
  // The last serial used by IssueRequest.
  int rsaSerial_ = 0x5000;
};

TEST_F(DeviceKeyRsaTest, RequestVerifiesAndTheDualImportPutsBothCertificatesOnTheToken) {
  ComPtr<IDispatch> device = Bound(1);
  const ULONG before = CertificateCount(device.get());
  const std::string auth = RsaRequest(device.get(), "holder", "Rsa Holder");
  // -verify checks the request's signature. The subject output shows the subject text given to
  // GenCertRequest.
  ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl req -inform DER -in holder.req.der -verify -noout -subject "
                                       "> holder.subject 2>&1"));
  const Bytes subject = testkit::ReadFile(dir_ / "holder.subject");
  EXPECT_NE(std::string(subject.begin(), subject.end()).find("Rsa Holder"), std::string::npos);
  EXPECT_EQ(Open(auth).type, 4u);
  // The transcript is empty because the provider, not the script prompter, takes the PIN.
  EXPECT_TRUE(prompter_->Transcript().empty()) << "RSA requests leave the PIN to the provider";

  const Bytes sign = IssueRequest("holder");
  ASSERT_NO_FATAL_FAILURE(ExchangeIdentity("exch", kAdminPin));  // the code's SO PIN is the file's password
  ASSERT_EQ(Call(device.get(), u"ImportDualCertAndKeyPair",
                 {Variant::UInt32(1), Variant::Text(B64(sign)), Variant::Text(File64("exch.der")),
                  Variant::Text(File64("exch.p12")), Variant::Text(ImportCode(auth))})
                .hr,
            S_OK);
  EXPECT_EQ(CertificateCount(device.get()), before + 2);
  // A set, so two indices showing the same subject count once.
  std::set<std::string> subjects;
  for (ULONG i = 0; i < before + 2; ++i) {
    ComPtr<IDispatch> cert = New("VELKCertificate", 1);
    ASSERT_EQ(Call(device.get(), u"get_Certificate", {Variant::UInt32(i), Variant::Object(cert.get())}).hr, S_OK);
    subjects.insert(Call(cert.get(), u"Subject").Text());
  }
  EXPECT_EQ(std::count_if(subjects.begin(), subjects.end(),
                          [](const std::string& s) { return s.find("Rsa Holder") != std::string::npos ||
                                                            s.find("exch") != std::string::npos; }),
            2);
}

TEST_F(DeviceKeyRsaTest, PfxOpensWithTheCodesSoPinWhateverTypeAndUsageSay) {
  ComPtr<IDispatch> device = Bound(1);
  ASSERT_NO_FATAL_FAILURE(ExchangeIdentity("pfx", kAdminPin));
  const std::string pfx = File64("pfx.p12");
  const ULONG before = CertificateCount(device.get());
  struct Case {
    ULONG type;
    bool isSign;
  };
  // Each case needs a fresh code because each import uses up the key.
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    const std::string code = ImportCode(Request(device.get(), 4).Text());
    EXPECT_EQ(Call(device.get(), u"ImportPfxCert",
                   {Variant::UInt32(c.type), AutomationBool(c.isSign), Variant::Text(pfx), Variant::Text(code)})
                  .hr,
              S_OK)
        << c.type;
  }
  // Both imports hold the same certificate.
  EXPECT_GE(CertificateCount(device.get()), before + 1);
  // A code whose SO PIN is not the file's password opens nothing.
  const ULONG now = CertificateCount(device.get());
  // The same file with a code whose SO PIN differs from its password.
  const std::string wrong = ImportCode(Request(device.get(), 4).Text(), "Other#Pin9");
  EXPECT_NE(Call(device.get(), u"ImportPfxCert",
                 {Variant::UInt32(1), AutomationBool(true), Variant::Text(pfx), Variant::Text(wrong)})
                .hr,
            S_OK);
  EXPECT_EQ(CertificateCount(device.get()), now);
}

TEST_F(DeviceKeyRsaTest, KeyPairBlobCarriesTheWrappedKeyAndTheEnvelopedPair) {
  ComPtr<IDispatch> device = Bound(1);
  const std::string auth = RsaRequest(device.get(), "holder", "Blob Holder");
  // A separate RSA pair exported in MSBLOB form, which is enveloped below.
  ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out pair.key.pem "
                                       "2>/dev/null && openssl rsa -in pair.key.pem -outform MSBLOB -out pair.blob "
                                       "2>/dev/null"));
  const auto [wrapped, enveloped] = Envelope("holder", testkit::ReadFile(dir_ / "pair.blob"));
  // The session key wrapped for a 1024-bit RSA key is 128 bytes.
  ASSERT_EQ(wrapped.size(), 128u);
  // Arguments: algorithm, enveloped pair, symmetric algorithm, wrapped session key, code.
  ASSERT_EQ(Call(device.get(), u"ImportKeyPair",
                 {Variant::UInt32(1), Variant::Text(B64(enveloped)), Variant::UInt32(kSymm3DesCbc),
                  Variant::Text(B64(wrapped)), Variant::Text(ImportCode(auth))})
                .hr,
            S_OK);
  // The imported pair takes its certificate.
  ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl req -new -key pair.key.pem -subj '/CN=pair' -outform DER "
                                       "-out pair.req.der"));
  // The exchange certificate is issued for the imported pair's own request, so it has a matching
  // key on the token.
  const Bytes exch = IssueRequest("pair", true);
  const ULONG before = CertificateCount(device.get());
  EXPECT_EQ(Call(device.get(), u"ImportCert", {Variant::UInt32(1), AutomationBool(false), Variant::Text(B64(exch))}).hr,
            S_OK);
  EXPECT_EQ(CertificateCount(device.get()), before + 1);

  // Without a symmetric key cipher the blob's cipher length is 0, which the
  // token refuses.
  const std::string again = RsaRequest(device.get(), "second", "Blob Holder");
  // An empty wrapped key is refused, and the log gives the reason.
  EXPECT_NE(Call(device.get(), u"ImportKeyPair",
                 {Variant::UInt32(1), Variant::Text(B64(enveloped)), Variant::UInt32(kSymm3DesCbc), Variant::Text(""),
                  Variant::Text(ImportCode(again))})
                .hr,
            S_OK);
  EXPECT_TRUE(LogHolds(KmLog(), "Symm key cipher lenght is wrong! ulSymmCipherLen = 0x0"));
}

TEST_F(DeviceKeyRsaTest, LraNeedsThreePartsAndIgnoresMore) {
  ComPtr<IDispatch> device = Bound(1);
  const std::string auth = RsaRequest(device.get(), "holder", "Lra Holder");
  const std::string sign = B64(IssueRequest("holder"));
  ASSERT_NO_FATAL_FAILURE(ExchangeIdentity("exch", kAdminPin));
  const std::string exch = File64("exch.der");
  const std::string pair = File64("exch.p12");
  const std::string code = ImportCode(auth);
  // LRA text layout: symmetric algorithm, wrapped key length (both 4 bytes, little-endian), the
  // wrapped key reversed, and the enciphered body.
  auto lra = [&](const std::string& text) {
    const auto [wrapped, body] = Envelope("holder", Bytes(text.begin(), text.end()));
    Bytes cipher;
    for (int i = 0; i < 4; ++i) cipher.push_back(static_cast<uint8_t>(kSymm3DesCbc >> (8 * i)));
    for (int i = 0; i < 4; ++i) cipher.push_back(static_cast<uint8_t>(wrapped.size() >> (8 * i)));
    cipher.insert(cipher.end(), wrapped.rbegin(), wrapped.rend());  // least significant byte first
    cipher.insert(cipher.end(), body.begin(), body.end());
    return Call(device.get(), u"ImportEncryptedLRA", {Variant::Text(B64(cipher)), Variant::Text(code)}).hr;
  };
  const ULONG before = CertificateCount(device.get());
  // One or two parts fail before the code is decoded, so nothing is imported and the key stays
  // pending.
  for (const std::string& shortText : {sign, sign + "|" + exch}) {
    EXPECT_NE(lra(shortText), S_OK);
    EXPECT_EQ(CertificateCount(device.get()), before);
    EXPECT_TRUE(KeyPending(1)) << "the code was not reached";
  }
  // Only the first three parts are used; the fourth is ignored.
  EXPECT_EQ(lra(sign + "|" + exch + "|" + pair + "|trailing words"), S_OK);
  EXPECT_EQ(CertificateCount(device.get()), before + 2);
  EXPECT_FALSE(KeyPending(1));
}

TEST_F(DeviceKeyRsaTest, UpgradeDeletesTheRsaCertificatesContainers) {
  ComPtr<IDispatch> device = Bound(1);
  // An RSA identity on the token first, so the upgrade has RSA containers to delete.
  ASSERT_NO_FATAL_FAILURE(ImportIdentity(device.get(), "old"));
  const ULONG withRsa = CertificateCount(device.get());
  ASSERT_GE(withRsa, 1u);

  const auto [request, auth] = Sm2Request(device.get());
  const Sm2Issue issued = IssueSm2(request);
  ASSERT_EQ(Call(device.get(), u"ImportUpgradedCertsAndKeyPair",
                 {Variant::UInt32(1), Variant::UInt32(2), Variant::Text(issued.sign), Variant::Text(issued.exch),
                  Variant::Text(issued.pair), Variant::UInt32(0), Variant::Text(""), Variant::Text(ImportCode(auth))})
                .hr,
            S_OK);
  // Only SM2 certificates are left, and the list says so at once.
  const ULONG after = CertificateCount(device.get());
  EXPECT_GE(after, 1u);
  for (ULONG i = 0; i < after; ++i) {
    ComPtr<IDispatch> cert = New("VELKCertificate", 1);
    ASSERT_EQ(Call(device.get(), u"get_Certificate", {Variant::UInt32(i), Variant::Object(cert.get())}).hr, S_OK);
    // After the upgrade every listed certificate has key type 2.
    EXPECT_EQ(Call(cert.get(), u"KeyType").Number(), 2u);
  }
}

TEST_F(DeviceKeyRsaTest, CertificateImportsFirstTakeTheTokensCertificatesOutOfThePersonalStore) {
  ComPtr<IDispatch> device = Bound(1);
  ASSERT_NO_FATAL_FAILURE(ImportIdentity(device.get(), "held"));
  ComPtr<IDispatch> cert = New("VELKCertificate", 1);
  ASSERT_EQ(Call(device.get(), u"get_Certificate", {Variant::UInt32(0), Variant::Object(cert.get())}).hr, S_OK);
  // RegistToIE puts the token's certificate into the personal store.
  ASSERT_EQ(Call(cert.get(), u"RegistToIE").hr, S_OK);
  const Bytes held = testkit::ReadFile(dir_ / "held.der");
  ASSERT_EQ(PersonalStore().count(held), 1u);

  // A PKCS#12 import leaves the store alone; a certificate import clears
  // the token's certificates from it, whatever becomes of the import.
  ASSERT_NO_FATAL_FAILURE(ImportIdentity(device.get(), "more"));
  EXPECT_EQ(PersonalStore().count(held), 1u);
  // This certificate import is expected to fail, yet the store is still cleared below.
  EXPECT_NE(Call(device.get(), u"ImportCert", {Variant::UInt32(1), AutomationBool(true), Variant::Text(File64("more.der"))})
                .hr,
            S_OK);
  EXPECT_EQ(PersonalStore().count(held), 0u);
}

// The PKCS#11 side as the default: the serial number goes as its bare text.
class DeviceKeyP11SerialTest : public DeviceObjectTest {};

TEST_F(DeviceKeyP11SerialTest, RequestCarriesTheSerialTextWithoutPadding) {
  // The manager uses the PKCS#11 side for this test.
  ASSERT_NO_FATAL_FAILURE(StartProcessManager(SDK_TYPE_PKCS11));
  ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl req -x509 -newkey rsa:1024 -nodes -keyout p11.key.pem -subj '/CN=p11' "
                                       "-days 30 -outform DER -out p11.der 2>/dev/null"));
  ASSERT_NO_FATAL_FAILURE(SetAuthoritySetting(testkit::ReadFile(dir_ / "p11.der")));
  uint8_t serial[65] = {};
  uint32_t length = 64;
  ASSERT_EQ(TheDevice()->GetSN(serial, &length), 0u);
  const std::string text(reinterpret_cast<const char*>(serial), strnlen(reinterpret_cast<const char*>(serial), 64));
  ASSERT_FALSE(text.empty());
  // The bare serial text is at most 16 characters.
  ASSERT_LE(text.size(), 16u);

  ComPtr<IDispatch> device = Bound(1);
  const Answer a = Call(device.get(), u"GenAuthReqCode", {Variant::UInt32(1)});
  ASSERT_EQ(a.hr, S_OK);
  Bytes cipher = Base64Decode(a.Text()).value_or(Bytes());
  std::reverse(cipher.begin(), cipher.end());
  ASSERT_TRUE(testkit::WriteFile(dir_ / "p11.req", cipher));
  // No padding option is given, so pkeyutl uses its RSA default of PKCS#1 v1.5.
  ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl pkeyutl -decrypt -inkey p11.key.pem -in p11.req -out p11.plain"));
  const Bytes plain = testkit::ReadFile(dir_ / "p11.plain");
  // 52 + n = 4+4 + 4+n + 4+12+24. Unlike the SKF side, the serial is not padded.
  EXPECT_EQ(plain.size(), 52 + text.size());
  EXPECT_EQ(Le32(plain, 8), text.size());
  EXPECT_EQ(std::string(plain.begin() + 12, plain.begin() + 12 + std::min(plain.size() - 12, text.size())), text);
  EXPECT_EQ(Le32(plain, 12 + text.size()), 36u);
  // This suite derives from DeviceObjectTest, whose teardown leaves the setting in place, so the
  // test removes it itself.
  ClearAuthoritySetting();
}

}  // namespace
}  // namespace device_test
