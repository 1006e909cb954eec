// The PKCS#11 device on libhalvex.so over an emulated token: information,
// PINs, initialisation and the certificate list; the envelope lengths; and
// the container-name attribute of each maker on the partial stand-in.
#include "devices/p11_container_name.h"
#include "devices/p11_error.h"
#include "devices/tests/p11_token.h"
#include "foundation/certificate/x509_certificate.h"

#include <cstdlib>

namespace tessmoor::testing {
namespace {

// Builds a string of exactly `length` bytes, so any blank padding the token returns is kept and
// compared.
std::string Text(const uint8_t* bytes, uint32_t length) { return std::string(reinterpret_cast<const char*>(bytes), length); }

// A token text blank-padded to its field, as PKCS#11 gives it.
std::string Padded(std::string text, size_t field) { return text.append(field - text.size(), ' '); }

// Copies each UTF-16 unit into one char by plain conversion, which only holds for ASCII names such
// as the ones these tests use.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

std::u16string ContainerOf(CX509Certificate& cert) {
  char16_t name[129] = {};
  uint32_t length = 128;
  if (cert.get_Container(name, &length) != 0) return u"<none>";
  return std::u16string(name);
}

class P11Device : public HalvexDeviceTest {};

// Initialise writes the token and Reload brings the device back over it, so the status read next
// is that of a freshly initialised token.
TEST_F(P11Device, StatusLabelSerialAndManufacturer) {
  uint32_t status = 0;
  ASSERT_NO_FATAL_FAILURE(Initialise());
  ASSERT_NO_FATAL_FAILURE(Reload());
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  EXPECT_EQ(status, DEVICE_STATUS_INITIALISED);

  // Length queries, short buffers, and the token's fields as it gives them,
  // blank-padded: the serial number with its text's length, the label and
  // the manufacturer with the caller's length left as it was.
  struct Case {
    const char* what;
    // A pointer to a member function, so one loop can drive GetSN, GetLabel and GetManufacturer
    // with the same checks.
    KeyManagerResult (CPKCS11Device::*get)(uint8_t*, uint32_t*);
    // The length reported for a null buffer: the field plus a terminator, for example 17 for the
    // 16-byte serial and 33 for the 32-byte label.
    uint32_t room;
    // The length after a successful call with a capacity of 40. The serial reports its 16
    // characters, while the label and manufacturer leave the 40 unchanged.
    uint32_t lengthAfter;
  };
  const Case cases[] = {{"serial", &CPKCS11Device::GetSN, 17, 16},
                        {"label", &CPKCS11Device::GetLabel, 33, 40},
                        {"manufacturer", &CPKCS11Device::GetManufacturer, 33, 40}};
  std::map<std::string, std::string> texts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t length = 0;
    // A null buffer is a length query; it must succeed and report `room`.
    ASSERT_EQ((device_.get()->*c.get)(nullptr, &length), 0u);
    EXPECT_EQ(length, c.room);
    std::vector<uint8_t> buffer(64, 0xEE);
    // One byte short of `room` must fail, report the needed length and leave the buffer untouched.
    // For the serial that is a capacity of 16 against a need of 17, and buffer[0] stays 0xEE.
    length = c.room - 1;
    EXPECT_EQ((device_.get()->*c.get)(buffer.data(), &length), KMR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, c.room);
    EXPECT_EQ(buffer[0], 0xEE);
    // 40 is larger than every `room`, and the 64-byte buffer leaves bytes past index 40 to check
    // for overruns.
    length = 40;
    ASSERT_EQ((device_.get()->*c.get)(buffer.data(), &length), 0u);
    EXPECT_EQ(length, c.lengthAfter);
    // The terminator lands at room - 1, for example index 16 for the serial.
    EXPECT_EQ(buffer[c.room - 1], 0) << "terminated";
    // Keeps the room - 1 field bytes without the terminator, which is the form Padded builds for
    // comparison.
    texts[c.what] = Text(buffer.data(), c.room - 1);
    EXPECT_EQ(buffer[40], 0xEE) << "nothing past the capacity";
  }
  EXPECT_EQ(texts["label"], Padded(kP11Label, 32));
  EXPECT_EQ(texts["manufacturer"], Padded("KIV CO.,LTD", 32));
  // The serial is the one the SKF view reports, cut or padded to the 16-byte field.
  ASSERT_EQ(skf_.Load(PEMBERX_LIBRARY, "", &args_), 0u);
  std::string reader = kP11Reader;
  DEVHANDLE dev = nullptr;
  // SKF_ConnectDev takes a writable char pointer, so the reader name is copied into a std::string
  // and its data() is passed.
  ASSERT_EQ(skf_.Call(&SkfEntryPoints::SKF_ConnectDev, reader.data(), &dev), 0u);
  DEVINFO info{};
  ASSERT_EQ(skf_.Call(&SkfEntryPoints::SKF_GetDevInfo, dev, &info), 0u);
  skf_.Call(&SkfEntryPoints::SKF_DisConnectDev, dev);
  // strnlen stops at 16 because the SKF serial field need not be terminated within it. The result
  // is then blank-padded to the 16-byte PKCS#11 field.
  EXPECT_EQ(texts["serial"], Padded(std::string(info.SerialNumber, strnlen(info.SerialNumber, 16)), 16));

  // An RSA signing certificate puts the token in user status.
  ASSERT_FALSE(RsaContainer("SignBox", false).empty());
  // Reconnecting lets the device see the container written after it connected.
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  EXPECT_EQ(status, DEVICE_STATUS_IN_USE);
  EXPECT_EQ(device_->SetLabel("other"), KMR_NOT_SUPPORTED);
}

TEST_F(P11Device, PinsFollowTheAlreadyLoggedInRule) {
  ASSERT_NO_FATAL_FAILURE(Initialise());
  uint32_t left = 0;
  // Initialisation left the SO logged in; a user login there is refused
  // until the session is gone.
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  // A wrong PIN is refused first, before any login exists.
  EXPECT_EQ(device_->VerifyPIN(PIN_TYPE_USER, "wrong", &left), KMR_SKF_PIN_INCORRECT);
  ASSERT_EQ(device_->VerifyPIN(PIN_TYPE_USER, kP11UserPin, &left), 0u);
  // Logged in already: out and in again.
  ASSERT_EQ(device_->VerifyPIN(PIN_TYPE_USER, kP11UserPin, &left), 0u);
  EXPECT_TRUE(LogHolds(KmLog(), "User has logged, log out then try again!"));
  // The log-out-and-retry path still checks the PIN, so a wrong one fails even while a user is
  // logged in.
  EXPECT_EQ(device_->VerifyPIN(PIN_TYPE_USER, "wrong", &left), KMR_SKF_PIN_INCORRECT);

  // After the change only the new PIN logs in, shown by the next two calls.
  ASSERT_EQ(device_->ChangePIN(PIN_TYPE_USER, kP11UserPin, "Changed#1", &left), 0u);
  EXPECT_EQ(device_->VerifyPIN(PIN_TYPE_USER, kP11UserPin, &left), KMR_SKF_PIN_INCORRECT);
  EXPECT_EQ(device_->VerifyPIN(PIN_TYPE_USER, "Changed#1", &left), 0u);

  // Halvex sets a user PIN under the SO login only while the user PIN is
  // still the token's default, so the unblock runs on a token just
  // initialised through the library.
  device_.reset();
  // A 32-byte blank label, the PKCS#11 label field, which C_InitToken reads without a terminator.
  std::string label(32, ' ');
  // Initialises slot 2 under the SO PIN through the proxy rather than the device, which leaves the
  // user PIN at the token's default so the unblock below is accepted.
  ASSERT_EQ(proxy_.Call(&CK_FUNCTION_LIST::C_InitToken, CK_SLOT_ID{2},
                        reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kP11SoPin)), CK_ULONG{strlen(kP11SoPin)},
                        reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
            CKR_OK);
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  // Unblocking under the SO PIN sets the user PIN to "Unlocked#2". The checks that follow show
  // that the earlier "Changed#1" no longer works.
  ASSERT_EQ(device_->UnLockPIN(kP11SoPin, "Unlocked#2", &left), 0u);
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  EXPECT_EQ(device_->VerifyPIN(PIN_TYPE_USER, "Changed#1", &left), KMR_SKF_PIN_INCORRECT);
  EXPECT_EQ(device_->VerifyPIN(PIN_TYPE_USER, "Unlocked#2", &left), 0u);
  // No PIN reaches the log.
  const std::string log = KmLog();
  for (const char* pin : {kP11SoPin, kP11UserPin, "Changed#1", "Unlocked#2"}) {
    EXPECT_FALSE(LogHolds(log, pin)) << pin;
  }
}

TEST_F(P11Device, ArgumentsAreCheckedBeforeTheToken) {
  ASSERT_NO_FATAL_FAILURE(Initialise());
  // One character past a 16-character PIN and a 32-character label; the cases show both lengths
  // are rejected.
  const std::string longPin(17, '1');
  const std::string longLabel(33, 'L');
  const uint8_t key[16] = {};
  uint32_t left = 0;
  struct Case {
    const char* what;
    KeyManagerResult got;
  };
  // Each call runs while the array is built, in this order, and only its result is kept for the
  // loop below.
  const Case cases[] = {
      {"SO PIN of 17", device_->Initiliaze("a", key, 16, longPin.c_str(), "1", 10, "L")},
      {"empty SO PIN", device_->Initiliaze("a", key, 16, "", "1", 10, "L")},
      {"no user PIN", device_->Initiliaze("a", key, 16, "1", nullptr, 10, "L")},
      {"label of 33", device_->Initiliaze("a", key, 16, "1", "1", 10, longLabel.c_str())},
      {"empty label", device_->Initiliaze("a", key, 16, "1", "1", 10, "")},
      {"empty PIN", device_->VerifyPIN(PIN_TYPE_USER, "", &left)},
      {"PIN type 2", device_->VerifyPIN(2, kP11UserPin, &left)},
      {"empty old PIN", device_->ChangePIN(PIN_TYPE_USER, "", "n", &left)},
      {"empty new PIN", device_->ChangePIN(PIN_TYPE_USER, "o", nullptr, &left)},
      {"change type 5", device_->ChangePIN(5, "o", "n", &left)},
      {"empty SO PIN to unlock", device_->UnLockPIN("", "n", &left)},
      {"empty new PIN to unlock", device_->UnLockPIN(kP11SoPin, "", &left)},
  };
  // Every case must be refused as a bad argument.
  for (const Case& c : cases) EXPECT_EQ(c.got, KMR_BAD_ARGUMENT) << c.what;
  // The token kept its PINs and label.
  ASSERT_NO_FATAL_FAILURE(Reload());
  EXPECT_EQ(device_->VerifyPIN(PIN_TYPE_USER, kP11UserPin, &left), 0u);
  // 33 bytes: the 32-byte label plus the terminator that GetLabel writes.
  uint8_t label[33];
  uint32_t length = sizeof label;
  ASSERT_EQ(device_->GetLabel(label, &length), 0u);
  EXPECT_EQ(Text(label, 32), Padded(kP11Label, 32));
}

TEST_F(P11Device, InitialisationMakesANewTokenAndDropsTheList) {
  ASSERT_NO_FATAL_FAILURE(Initialise());
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  ASSERT_FALSE(RsaContainer("Old", false).empty());
  uint32_t count = 0;
  // The second argument 1 forces a fresh read of the token; with 0 a list already read is reused,
  // as CertificatesAreListedWithTheirContainerNames shows.
  ASSERT_EQ(device_->GetCertCount(&count, 1), 0u);
  EXPECT_EQ(count, 1u);
  const uint8_t key[16] = {};
  // An initialised token is initialised again only under its own SO PIN.
  EXPECT_EQ(device_->Initiliaze("VELK_APP", key, 16, "NewSo#1", "NewUser#1", 10, "Second"),
            KMR_SKF_PIN_INCORRECT);
  ASSERT_EQ(device_->Initiliaze("VELK_APP", key, 16, kP11SoPin, "NewUser#1", 10, "Second"), 0u);
  CertificatePtr cert;
  // The certificate list is dropped at once: index 0 is out of range even before the reload.
  EXPECT_EQ(device_->GetCertObj(0, &cert), KMR_BAD_ARGUMENT);
  // After the reload the token is empty, and it answers to the new user PIN and the label
  // "Second".
  ASSERT_NO_FATAL_FAILURE(Reload());
  ASSERT_EQ(device_->GetCertCount(&count, 1), 0u);
  EXPECT_EQ(count, 0u);
  uint32_t left = 0;
  EXPECT_EQ(device_->VerifyPIN(PIN_TYPE_USER, "NewUser#1", &left), 0u);
  uint8_t label[33];
  uint32_t length = sizeof label;
  ASSERT_EQ(device_->GetLabel(label, &length), 0u);
  EXPECT_EQ(Text(label, 32), Padded("Second", 32));
}

TEST_F(P11Device, CertificatesAreListedWithTheirContainerNames) {
  ASSERT_NO_FATAL_FAILURE(Initialise());
  ASSERT_NO_FATAL_FAILURE(Reconnect());
  const testkit::Bytes sign = RsaContainer("First Box", false);
  // The true argument asks for an exchange container, here with a 1024-bit key, so the two
  // certificates differ in key usage.
  const testkit::Bytes exch = RsaContainer("Second-Box", true, 1024);
  ASSERT_FALSE(sign.empty());
  ASSERT_FALSE(exch.empty());
  uint32_t count = 0;
  // With flag 0 the list is read once here and kept for later calls.
  ASSERT_EQ(device_->GetCertCount(&count, 0), 0u);
  ASSERT_EQ(count, 2u);
  std::map<std::string, uint32_t> usages;
  for (uint32_t i = 0; i < count; ++i) {
    CertificatePtr cert;
    ASSERT_EQ(device_->GetCertObj(i, &cert), 0u);
    uint32_t usage = 0;
    ASSERT_EQ(cert->get_KeyUsage(&usage), 0u);
    // Keyed by container name, so the check does not depend on the order the token lists objects.
    usages[Narrow(ContainerOf(*cert))] = usage;
    char16_t provider[64] = {};
    // A capacity of 63 in a zeroed 64-unit buffer keeps a terminator, which the implicit u16string
    // made for Narrow relies on.
    uint32_t length = 63;
    ASSERT_EQ(cert->get_ProviderName(provider, &length), 0u);
    EXPECT_EQ(Narrow(provider), kCspName);
  }
  EXPECT_EQ(usages, (std::map<std::string, uint32_t>{{"First Box", KEY_USAGE_SIGN}, {"Second-Box", KEY_USAGE_EXCHANGE}}));
  CertificatePtr none;
  // An index equal to the count is out of range.
  EXPECT_EQ(device_->GetCertObj(2, &none), KMR_BAD_ARGUMENT);
  // Kept until a forced read, which sees a third one.
  ASSERT_FALSE(RsaContainer("Third", false).empty());
  ASSERT_EQ(device_->GetCertCount(&count, 0), 0u);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(device_->GetCertCount(&count, 1), 0u);
  EXPECT_EQ(count, 3u);
}

TEST_F(P11Device, RandomBytesComeFromTheToken) {
  ASSERT_NO_FATAL_FAILURE(Initialise());
  std::vector<uint8_t> a(32, 0), b(32, 0);
  ASSERT_EQ(device_->GenRandom(a.data(), 32), 0u);
  ASSERT_EQ(device_->GenRandom(b.data(), 32), 0u);
  // Two 32-byte draws must differ; an equal pair from a working token is vanishingly unlikely.
  EXPECT_NE(a, b);
  EXPECT_EQ(device_->GenRandom(nullptr, 32), KMR_BAD_ARGUMENT);
}

TEST(P11DeviceEnvelope, TypeByWrappedKeyLength) {
  // Built with no proxy, which is enough for GetEnvelopType: it works from the length alone.
  CPKCS11Device device(nullptr, 2, kCspName);  // needs no token
  struct Case {
    uint32_t length;
    KeyManagerResult result;
    uint32_t alg;
    uint32_t type;
  };
  // Exactly 128, 140, 256 or 268 give RSA type 1, while 257 and 1000 give type 2. The lengths 0,
  // 100, 200 and 255 are invalid, and both outputs are then written as 0.
  const Case cases[] = {
      {128, 0, KEY_ALG_RSA, 1}, {140, 0, KEY_ALG_RSA, 1}, {256, 0, KEY_ALG_RSA, 1}, {268, 0, KEY_ALG_RSA, 1},
      {257, 0, KEY_ALG_RSA, 2}, {1000, 0, KEY_ALG_RSA, 2}, {100, KMR_INVALID_DATA, 0, 0},
      {200, KMR_INVALID_DATA, 0, 0}, {255, KMR_INVALID_DATA, 0, 0}, {0, KMR_INVALID_DATA, 0, 0},
  };
  for (const Case& c : cases) {
    // Seeded with 9, so the expectations show that even a failing call writes both outputs.
    uint32_t alg = 9, type = 9;
    EXPECT_EQ(device.GetEnvelopType(c.length, &alg, &type), c.result) << c.length;
    EXPECT_EQ(alg, c.alg) << c.length;
    EXPECT_EQ(type, c.type) << c.length;
  }
  uint32_t alg = 0;
  // Either output pointer being null is a bad argument.
  EXPECT_EQ(device.GetEnvelopType(128, &alg, nullptr), KMR_BAD_ARGUMENT);
  EXPECT_EQ(device.GetEnvelopType(128, nullptr, &alg), KMR_BAD_ARGUMENT);
  // Without a proxy, Connect fails, and calls that need a connection report missing state.
  EXPECT_EQ(device.Connect(), 0x80004005u);
  uint32_t status = 0;
  EXPECT_EQ(device.GetDevStatus(&status), KMR_MISSING_STATE);
  EXPECT_EQ(device.VerifyPIN(PIN_TYPE_USER, "1", &status), KMR_MISSING_STATE);
}

// Each maker's row of the container-name table, reached through a library
// that reports that maker and answers the name only under the attribute
// the test names.
TEST(P11ContainerName, EachMakersAttribute) {
  tokensim::testkit::SimFolder sim;
  testkit::ScratchDir dir;
  testkit::TestCa ca;
  ASSERT_TRUE(ca.Create(dir.path(), "ca", "rsa", "/CN=Velk Maker CA"));
  ASSERT_TRUE(ca.Issue("holder", "/CN=holder", "keyUsage=critical,digitalSignature\n"));
  setenv("VELK_P11_PARTIAL_CERT", (ca.dir() + "/holder.der").c_str(), 1);
  struct Case {
    const char* maker;
    const char* servedUnder;
    size_t listed;  // 0: the name was asked for under another attribute
  };
  const Case cases[] = {
      {"Feitian Technologies", "80455053", 1}, {"Haitai Co.", "6B", 1},     {"Longmai", "80000066", 1},
      {"KIV CO.,LTD", "3", 1},                {"HAITAI", "3", 1},          {"Feitian", "3", 0},
      {"Longmai", "6B", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.maker) + " / " + c.servedUnder);
    setenv("VELK_P11_PARTIAL_MAKER", c.maker, 1);
    setenv("VELK_P11_PARTIAL_NAME_ATTR", c.servedUnder, 1);
    // Each case loads and unloads its own proxy, so the library is loaded under that case's
    // variables.
    SdkInitArgs args;
    CPKCS11Proxy proxy(kCspName);
    ASSERT_EQ(proxy.Load(P11_PARTIAL_LIBRARY, "", &args), 0u);
    {
      // The device lives in an inner scope, so it is destroyed before proxy.Unload runs.
      CPKCS11Device device(&proxy, 3, kCspName);
      ASSERT_EQ(device.Connect(), 0u);
      // Seeded with 9, so a count left unwritten could not pass as 0 or 1.
      uint32_t count = 9;
      ASSERT_EQ(device.GetCertCount(&count, 1), 0u);
      ASSERT_EQ(count, c.listed);
      if (c.listed == 1) {
        CertificatePtr cert;
        ASSERT_EQ(device.GetCertObj(0, &cert), 0u);
        EXPECT_EQ(ContainerOf(*cert), u"PartialContainer");
      }
      int isDefault = 0;
      ASSERT_EQ(device.IsDefaultPIN(&isDefault), 0u);
      EXPECT_EQ(isDefault, 1);
    }
    proxy.Unload();
  }
  // Every row of the table must resolve to its own attribute, and an empty maker falls back to
  // CKA_LABEL.
  for (const auto& row : kContainerNameAttributes) EXPECT_EQ(ContainerNameAttribute(row.maker), row.type);
  EXPECT_EQ(ContainerNameAttribute(""), CKA_LABEL);
  unsetenv("VELK_P11_PARTIAL_CERT");
  unsetenv("VELK_P11_PARTIAL_MAKER");
  unsetenv("VELK_P11_PARTIAL_NAME_ATTR");
}

}  // namespace
}  // namespace tessmoor::testing
