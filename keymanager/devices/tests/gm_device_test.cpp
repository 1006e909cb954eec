// The SKF device object on an emulated token through libpemberx.so: status,
// initialisation, serial number, the certificate list, container deletion,
// certificate requests and imports; the card trace shows what reached the
// token.
#include "devices/tests/gm_device_fixture.h"

#include "devices/gm_session.h"
#include "foundation/certificate/x509_certificate.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using tessmoor::CertificatePtr;
using tessmoor::CGMSession;
using tessmoor::CSession;
using tessmoor::SkfEntryPoints;
using tessmoor::testing::Bytes;
using tessmoor::testing::FactoryDevKey;
using tessmoor::testing::GmDeviceTest;
using tessmoor::testing::kAppName;
using tessmoor::testing::kExchUsage;
using tessmoor::testing::kSignUsage;
using tessmoor::testing::kSoPin;
using tessmoor::testing::kUserPin;

constexpr uint8_t kInsDevAuth = 0x10;
constexpr uint8_t kInsImportCertificate = 0x4C;
constexpr uint8_t kInsImportEccKeyPair = 0x72;

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Status goes from 1 before Initialise to 2 after it. Two RSA certificates leave it at 2. A single
// SM2 exchange certificate moves it to 3. The certificate count is taken with TRUE each time, so
// it is re-read from the token and every import is included.
TEST_F(GmDeviceTest, StatusIsBlankThenInitialisedThenInUseOnlyForSm2Certificates) {
  uint32_t status = 0;
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  EXPECT_EQ(status, 1u);

  Initialise();
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  EXPECT_EQ(status, 2u);

  // One container holds both an RSA signing and an RSA exchange certificate: both are counted, yet
  // the status stays 2.
  HCONTAINER rsa = Create("RSA_CON");
  ASSERT_EQ(Import(rsa, true, IssueOther("rsa-sign", "rsa", kSignUsage)), 0u);
  ASSERT_EQ(Import(rsa, false, IssueOther("rsa-exch", "rsa", kExchUsage)), 0u);
  Close(rsa);
  uint32_t count = 0;
  ASSERT_EQ(device_->GetCertCount(&count, TRUE), 0u);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  EXPECT_EQ(status, 2u);

  // An SM2 exchange certificate without any signing certificate is already enough for status 3.
  HCONTAINER sm2 = Create("SM2_CON");
  ASSERT_EQ(Import(sm2, false, IssueOther("sm2-exch", "sm2", kExchUsage)), 0u);
  Close(sm2);
  ASSERT_EQ(device_->GetCertCount(&count, TRUE), 0u);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  EXPECT_EQ(status, 3u);
}

// Initialise leaves one application, and a second is created directly through SKF. Initiliaze must
// then delete both and create NEW_APP. Per the test's name, a device authentication is expected
// before each of the two deletions and before the creation, so three in all.
TEST_F(GmDeviceTest, InitiliazeOverTwoApplicationsAuthenticatesBeforeEachDeletionAndTheCreation) {
  Initialise();
  // A second application beside the first.
  DEVINFO info{};
  // The device information supplies DevAuthAlgId, which SkfDeviceAuthenticate needs together with
  // the factory device key before SKF lets an application be created.
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_GetDevInfo, device_->DeviceHandle(), &info), 0u);
  ASSERT_EQ(tessmoor::SkfDeviceAuthenticate(proxy_, device_->DeviceHandle(), info.DevAuthAlgId, FactoryDevKey()), 0u);
  std::string second = "SECOND_APP";
  HAPPLICATION app = nullptr;
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_CreateApplication, device_->DeviceHandle(), second.data(),
                        const_cast<char*>(kSoPin), ULONG{10}, const_cast<char*>(kUserPin), ULONG{10}, ULONG{0x10},
                        &app),
            0u);
  proxy_.Call(&SkfEntryPoints::SKF_CloseApplication, app);
  Reconnect();

  // The trace starts only after the second application exists and the device has reconnected, so
  // it holds only Initiliaze's commands.
  sim_.enableTrace(tessmoor::testing::kDeviceReader);
  const std::vector<uint8_t> key = FactoryDevKey();
  ASSERT_EQ(device_->Initiliaze("NEW_APP", key.data(), 16, kSoPin, kUserPin, 5, "NEW LABEL"), 0u);
  // 3 = deletion of the fixture's application + deletion of SECOND_APP + creation of NEW_APP.
  EXPECT_EQ(CommandCount(kInsDevAuth), 3u);

  // SKF_EnumApplication writes a list of NUL-terminated names, and the list ends with an extra
  // NUL. With one name, "NEW_APP" occupies bytes 0 to 7 and byte 8 is the closing NUL.
  ULONG length = 256;
  std::vector<char> names(length, '\0');
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_EnumApplication, device_->DeviceHandle(), names.data(), &length), 0u);
  EXPECT_STREQ(names.data(), "NEW_APP");
  EXPECT_EQ(names[std::strlen("NEW_APP") + 1], '\0');  // the only one
  uint8_t label[33];
  uint32_t labelLength = sizeof label;
  Reconnect();
  ASSERT_EQ(device_->GetLabel(label, &labelLength), 0u);
  EXPECT_STREQ(reinterpret_cast<char*>(label), "NEW LABEL");
}

// A wrong device key (16 bytes of 0x42) makes Initiliaze fail at its first authentication. Nothing
// is deleted, so enumeration still shows kAppName. The code returned has 0x81 as its top byte
// rather than whatever the library gave.
TEST_F(GmDeviceTest, FormattingStopsAtAFailedAuthenticationAndKeepsTheApplication) {
  Initialise();
  Reconnect();
  const std::vector<uint8_t> wrong(16, 0x42);
  const uint32_t rc = device_->Initiliaze("NEW_APP", wrong.data(), 16, kSoPin, kUserPin, 5, "L");
  EXPECT_NE(rc, 0u);
  EXPECT_EQ(rc & 0xFF000000u, 0x81000000u);  // mapped, not the library's code
  ULONG length = 256;
  std::vector<char> names(length, '\0');
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_EnumApplication, device_->DeviceHandle(), names.data(), &length), 0u);
  EXPECT_STREQ(names.data(), kAppName);
  // The application was closed for the format and stays closed.
  uint32_t left = 0;
  // VerifyPIN gives 0x8100000B here, the same code it gives in PinsAndOperationsWithoutApplication
  // before any application exists. This means the device is left without an open application.
  EXPECT_EQ(device_->VerifyPIN(1, kUserPin, &left), 0x8100000Bu);
}

// Each case breaks one argument rule, and the trace taken around the call must stay empty. So
// every one of these checks has to fail before anything reaches the token.
TEST_F(GmDeviceTest, CheckFailuresReachNoCard) {
  Initialise();
  uint8_t request[132];
  uint32_t requestLength = sizeof request;
  // The key-pair record is enveloped for the token's signing key. The request is therefore made
  // first with TRUE (generate), and the first bytes of its output are read as that
  // ECCPUBLICKEYBLOB.
  ASSERT_EQ(device_->GenCertRequest(TRUE, 2, 0, nullptr, request, &requestLength), 0u);
  ECCPUBLICKEYBLOB signingKey{};
  std::memcpy(&signingKey, request, sizeof signingKey);
  const tessmoor::testkit::PkeyPtr exchange(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  Bytes record = tessmoor::testing::EnvelopedKeyPair(signingKey, exchange.get());
  // A well-formed record is 388 bytes, written as 372 + 16. The cases below pass 387 bytes (one
  // short) and 371 bytes (the length stated as lacking its cipher length).
  ASSERT_EQ(record.size(), 372u + 16u);
  const Bytes sign = IssueFor("sign", signingKey, kSignUsage);
  const Bytes exch = IssueOther("exch", "sm2", kExchUsage);

  const std::vector<uint8_t> key = FactoryDevKey();
  // Each value sits one past a bound: a 17-character PIN, a 49-character name, a 33-character
  // label and a 17-byte key. Retry counts 0 and 17 are refused, while 5 and 10 are accepted
  // elsewhere in this file.
  const std::string longSo(17, 'S');
  const std::string longApp(49, 'A');
  const std::string longLabel(33, 'L');
  const std::vector<uint8_t> longKey(17, 0x11);
  uint32_t left = 0;
  // Each case pairs a description, printed on failure, with a deferred call and the code it must
  // return. The lambdas capture by reference, so they read the buffers built above.
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
    uint32_t expected;
  };
  const Case cases[] = {
      {"empty user PIN", [&] { return device_->Initiliaze(kAppName, key.data(), 16, kSoPin, "", 10, "L"); }, 0x81000004},
      {"17-character SO PIN",
       [&] { return device_->Initiliaze(kAppName, key.data(), 16, longSo.c_str(), kUserPin, 10, "L"); }, 0x81000004},
      {"49-character application name",
       [&] { return device_->Initiliaze(longApp.c_str(), key.data(), 16, kSoPin, kUserPin, 10, "L"); }, 0x81000004},
      {"33-character label",
       [&] { return device_->Initiliaze(kAppName, key.data(), 16, kSoPin, kUserPin, 10, longLabel.c_str()); },
       0x81000004},
      {"17-byte device key",
       [&] { return device_->Initiliaze(kAppName, longKey.data(), 17, kSoPin, kUserPin, 10, "L"); }, 0x81000004},
      {"retry count 0", [&] { return device_->Initiliaze(kAppName, key.data(), 16, kSoPin, kUserPin, 0, "L"); },
       0x81000004},
      {"retry count 17", [&] { return device_->Initiliaze(kAppName, key.data(), 16, kSoPin, kUserPin, 17, "L"); },
       0x81000004},
      {"empty PIN", [&] { return device_->VerifyPIN(1, "", &left); }, 0x81000004},
      {"key-pair record one byte short",
       [&] { return device_->ImportKeyPair(2, record.data(), static_cast<uint32_t>(record.size() - 1)); }, 0x81000004},
      {"key-pair record without its cipher length",
       [&] { return device_->ImportKeyPair(2, record.data(), 371); }, 0x81000004},
      {"dual import with a record one byte short",
       [&] {
         return device_->ImportDualCertAndKeyPair(2, sign.data(), static_cast<uint32_t>(sign.size()), exch.data(),
                                                  static_cast<uint32_t>(exch.size()), record.data(),
                                                  static_cast<uint32_t>(record.size() - 1), nullptr);
       },
       0x81000004},
      {"RSA key pair", [&] { return device_->ImportKeyPair(1, record.data(), static_cast<uint32_t>(record.size())); },
       0x81000005},
      {"PFX import", [&] { return device_->ImportPfx12(record.data(), 10, "pw"); }, 0x81000005},
  };
  // The trace is enabled anew before every call, and Commands() must be empty afterwards. RSA key
  // pairs and PFX import fail with 0x81000005, not 0x81000004, but they still send nothing.
  for (const Case& c : cases) {
    sim_.enableTrace(tessmoor::testing::kDeviceReader);
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_TRUE(Commands().empty()) << c.what;
  }
}

// A query with no buffer reports 33 bytes: 32 characters plus a NUL. A 32-byte buffer is refused
// with 0x81000009 and left untouched. With 33 bytes the serial is written, the NUL is at out[32],
// and the length comes back as 32. out[33] keeps its 0xEE, showing that nothing is written past
// the NUL.
TEST_F(GmDeviceTest, SerialNumberNeeds33BytesAndGives32) {
  uint32_t length = 0;
  ASSERT_EQ(device_->GetSN(nullptr, &length), 0u);
  EXPECT_EQ(length, 33u);
  uint8_t out[40];
  std::memset(out, 0xEE, sizeof out);
  length = 32;
  EXPECT_EQ(device_->GetSN(out, &length), 0x81000009u);
  EXPECT_EQ(out[0], 0xEE);
  length = 33;
  ASSERT_EQ(device_->GetSN(out, &length), 0u);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(out[32], 0);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "TSIM0000000001");
  EXPECT_EQ(out[33], 0xEE);
}

// The same DER certificate is imported into FIRST and SECOND, and THIRD gets its own exchange
// certificate. The count is 2 rather than 3 because duplicates are listed once. Entry 0 names
// FIRST, the first container found holding it.
TEST_F(GmDeviceTest, SharedCertificateIsListedOnceAndTheCachedListSendsNothing) {
  Initialise();
  const Bytes shared = IssueOther("shared", "sm2", kSignUsage);
  for (const char* name : {"FIRST", "SECOND"}) {
    HCONTAINER c = Create(name);
    ASSERT_EQ(Import(c, true, shared), 0u);
    Close(c);
  }
  HCONTAINER third = Create("THIRD");
  ASSERT_EQ(Import(third, false, IssueOther("own", "sm2", kExchUsage)), 0u);
  Close(third);

  uint32_t count = 0;
  ASSERT_EQ(device_->GetCertCount(&count, FALSE), 0u);
  EXPECT_EQ(count, 2u);
  CertificatePtr held;
  ASSERT_EQ(device_->GetCertObj(0, &held), 0u);
  char16_t container[64] = {};
  uint32_t length = 64;
  ASSERT_EQ(held->get_Container(container, &length), 0u);
  EXPECT_EQ(std::u16string(container), u"FIRST");

  // With FALSE, the second count comes from the cached list: the trace stays empty. Index 2 is one
  // past the two entries, so it is refused and the out-pointer stays null.
  sim_.enableTrace(tessmoor::testing::kDeviceReader);
  ASSERT_EQ(device_->GetCertCount(&count, FALSE), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(Commands().empty());
  CertificatePtr none;
  EXPECT_EQ(device_->GetCertObj(2, &none), 0x81000004u);
  EXPECT_EQ(none, nullptr);

  // A forced re-read replaces the list; the certificate held stays usable.
  ASSERT_EQ(device_->GetCertCount(&count, TRUE), 0u);
  EXPECT_FALSE(Commands().empty());
  // The certificate taken before the re-read still answers with key type 2, the same value the
  // other calls here use for SM2.
  uint32_t keyType = 0;
  EXPECT_EQ(held->get_KeyType(&keyType), 0u);
  EXPECT_EQ(keyType, 2u);
}

// EMPTY has nothing, and KEY_NO_CERT has a key but no certificate. Both are removed by a deletion
// with no name and TRUE. Either a signing or an exchange certificate alone keeps a container.
TEST_F(GmDeviceTest, DeleteContainerWithEmptyOnesRemovesExactlyThoseWithoutCertificates) {
  Initialise();
  Close(Create("EMPTY"));
  HCONTAINER keyed = Create("KEY_NO_CERT");
  GenerateSm2(keyed);
  Close(keyed);
  HCONTAINER signing = Create("SIGN_ONLY");
  ASSERT_EQ(Import(signing, true, IssueOther("s", "sm2", kSignUsage)), 0u);
  Close(signing);
  HCONTAINER exchange = Create("EXCH_ONLY");
  ASSERT_EQ(Import(exchange, false, IssueOther("e", "sm2", kExchUsage)), 0u);
  Close(exchange);

  // A null name with TRUE selects the containers without certificates rather than one container by
  // name.
  ASSERT_EQ(device_->DeleteContainer(nullptr, TRUE), 0u);
  EXPECT_EQ(Sorted(Containers()), (std::vector<std::string>{"EXCH_ONLY", "SIGN_ONLY"}));
}

// Deleting by name with FALSE removes only that container. A second deletion of the same name
// fails because it no longer exists.
TEST_F(GmDeviceTest, NamedContainerIsDeletedAndAnUnknownOneFails) {
  Initialise();
  Close(Create("GOES"));
  Close(Create("STAYS"));
  EXPECT_EQ(device_->DeleteContainer("GOES", FALSE), 0u);
  EXPECT_EQ(Containers(), (std::vector<std::string>{"STAYS"}));
  EXPECT_NE(device_->DeleteContainer("GOES", FALSE), 0u);
}

// With FALSE, no key is generated. With no container at all, the request fails with 0x81000015 and
// no container is chosen.
TEST_F(GmDeviceTest, RequestWithoutGenerationNeedsAnExistingContainer) {
  Initialise();
  uint8_t out[132];
  uint32_t length = sizeof out;
  EXPECT_EQ(device_->GenCertRequest(FALSE, 2, 0, nullptr, out, &length), 0x81000015u);
  EXPECT_TRUE(device_->UsingContainer().empty());

  // The other maker's container serves when ours is missing.
  HCONTAINER koal = Create("KOAL_ECC");
  const ECCPUBLICKEYBLOB key = GenerateSm2(koal);
  Close(koal);
  ASSERT_EQ(device_->GenCertRequest(FALSE, 2, 0, nullptr, out, &length), 0u);
  EXPECT_EQ(length, 132u);
  EXPECT_EQ(std::memcmp(out, &key, sizeof key), 0);
  EXPECT_EQ(device_->UsingContainer(), "KOAL_ECC");
}

// A length query (null output) asks for 4096 bytes for algorithm 1 and 132 for algorithm 2.
TEST_F(GmDeviceTest, RequestLengthsAndGeneration) {
  Initialise();
  uint32_t length = 0;
  ASSERT_EQ(device_->GenCertRequest(TRUE, 1, 0, nullptr, nullptr, &length), 0u);
  EXPECT_EQ(length, 4096u);
  ASSERT_EQ(device_->GenCertRequest(TRUE, 2, 0, nullptr, nullptr, &length), 0u);
  EXPECT_EQ(length, 132u);
  uint8_t out[140];
  // A 131-byte buffer is one short of 132, so the request fails with 0x81000009. No container is
  // created, which shows the length is checked before any key generation.
  length = 131;
  EXPECT_EQ(device_->GenCertRequest(TRUE, 2, 0, nullptr, out, &length), 0x81000009u);
  EXPECT_TRUE(Containers().empty());

  length = sizeof out;
  // A successful generating request creates VELK_ECC_CON, makes it the container in use, and
  // returns a blob whose BitLen is 256.
  ASSERT_EQ(device_->GenCertRequest(TRUE, 2, 0, nullptr, out, &length), 0u);
  EXPECT_EQ(length, 132u);
  EXPECT_EQ(Containers(), (std::vector<std::string>{"VELK_ECC_CON"}));
  EXPECT_EQ(device_->UsingContainer(), "VELK_ECC_CON");
  ECCPUBLICKEYBLOB first{};
  std::memcpy(&first, out, sizeof first);
  EXPECT_EQ(first.BitLen, 256u);

  // Without generation the same key; with it, a new one at once.
  ASSERT_EQ(device_->GenCertRequest(FALSE, 2, 0, nullptr, out, &length), 0u);
  EXPECT_EQ(std::memcmp(out, &first, sizeof first), 0);
  ASSERT_EQ(device_->GenCertRequest(TRUE, 2, 0, nullptr, out, &length), 0u);
  EXPECT_NE(std::memcmp(out, &first, sizeof first), 0);
}

// The token holds a keyed SM2 container (OLD_SM2), an RSA container (RSA_KEEP) and, after the
// request, VELK_ECC_CON. A certificate is only written when its public key matches the requested
// key. Once it is written, the other SM2 container goes and the RSA one stays.
TEST_F(GmDeviceTest, CertificateImportChecksTheKeyThenRemovesOtherSm2Containers) {
  Initialise();
  HCONTAINER old = Create("OLD_SM2");
  GenerateSm2(old);
  Close(old);
  HCONTAINER rsa = Create("RSA_KEEP");
  RSAPUBLICKEYBLOB rsaKey{};
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_GenRSAKeyPair, rsa, ULONG{1024}, &rsaKey), 0u);
  Close(rsa);
  uint8_t out[132];
  uint32_t length = sizeof out;
  ASSERT_EQ(device_->GenCertRequest(TRUE, 2, 0, nullptr, out, &length), 0u);
  ECCPUBLICKEYBLOB key{};
  std::memcpy(&key, out, sizeof key);

  const Bytes other = IssueOther("other", "sm2", kSignUsage);
  sim_.enableTrace(tessmoor::testing::kDeviceReader);
  // A certificate for a different key is refused with 0x8100000E before any import-certificate
  // command is sent, and nothing lands in VELK_ECC_CON.
  EXPECT_EQ(device_->ImportCert(2, TRUE, other.data(), static_cast<uint32_t>(other.size())), 0x8100000Eu);
  EXPECT_EQ(CommandCount(kInsImportCertificate), 0u);
  EXPECT_FALSE(HasCertificate("VELK_ECC_CON", true));

  const Bytes mine = IssueFor("mine", key, kSignUsage);
  // The right certificate with algorithm 1 is refused with 0x81000005, the code the RSA cases
  // above get, before the SM2 import succeeds.
  EXPECT_EQ(device_->ImportCert(1, TRUE, mine.data(), static_cast<uint32_t>(mine.size())), 0x81000005u);
  ASSERT_EQ(device_->ImportCert(2, TRUE, mine.data(), static_cast<uint32_t>(mine.size())), 0u);
  EXPECT_TRUE(HasCertificate("VELK_ECC_CON", true));
  EXPECT_EQ(Sorted(Containers()), (std::vector<std::string>{"RSA_KEEP", "VELK_ECC_CON"}));
}

// No request has been made since Reconnect and Login, so ImportCert has no container in use. It
// searches the containers for one whose key matches the certificate.
TEST_F(GmDeviceTest, CertificateImportWithoutRequestFindsTheContainerByKey) {
  Initialise();
  HCONTAINER c = Create("FOUND");
  const ECCPUBLICKEYBLOB key = GenerateSm2(c);
  Close(c);
  HCONTAINER other = Create("OTHER");
  GenerateSm2(other);
  Close(other);
  Reconnect();
  Login();

  const Bytes stranger = IssueOther("stranger", "sm2", kSignUsage);
  // No container holds the stranger's key, so the import fails with the same 0x81000015 as a
  // request without a container, and none is chosen.
  EXPECT_EQ(device_->ImportCert(2, TRUE, stranger.data(), static_cast<uint32_t>(stranger.size())), 0x81000015u);
  EXPECT_TRUE(device_->UsingContainer().empty());

  const Bytes cert = IssueFor("found", key, kSignUsage);
  ASSERT_EQ(device_->ImportCert(2, TRUE, cert.data(), static_cast<uint32_t>(cert.size())), 0u);
  EXPECT_EQ(device_->UsingContainer(), "FOUND");
  // FOUND is chosen by its key, and OTHER, another SM2 container, is removed after the import,
  // leaving FOUND alone.
  EXPECT_EQ(Containers(), (std::vector<std::string>{"FOUND"}));
}

// With no prior request there is no container in use, and the dual import fails with 0x8100000B
// even though the record is only zeros.
TEST_F(GmDeviceTest, DualImportChecksBothKeysBeforeWritingAnything) {
  Initialise();
  const Bytes some = IssueOther("some", "sm2", kSignUsage);
  const Bytes record(400, 0);
  EXPECT_EQ(device_->ImportDualCertAndKeyPair(2, some.data(), static_cast<uint32_t>(some.size()), some.data(),
                                              static_cast<uint32_t>(some.size()), record.data(), 400, nullptr),
            0x8100000Bu);  // no request made

  uint8_t out[132];
  uint32_t length = sizeof out;
  ASSERT_EQ(device_->GenCertRequest(TRUE, 2, 0, nullptr, out, &length), 0u);
  ECCPUBLICKEYBLOB signingKey{};
  std::memcpy(&signingKey, out, sizeof signingKey);
  const Bytes sign = IssueFor("sign", signingKey, kSignUsage);
  const Bytes exch = IssueOther("exch", "sm2", kExchUsage);
  const tessmoor::testkit::PkeyPtr exchKey = OtherKey("exch");
  const tessmoor::testkit::PkeyPtr strangerKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));

  // signCert is a reference bound to exch or sign, which both outlive the loop. pairKey is the
  // exchange key enveloped into the record.
  struct Case {
    const char* what;
    const Bytes& signCert;
    EVP_PKEY* pairKey;
  };
  const Case mismatches[] = {
      {"signing certificate of another key", exch, exchKey.get()},
      {"exchange certificate not of the record's key", sign, strangerKey.get()},
  };
  // Both mismatches must fail with 0x8100000E while the trace shows neither an ECC key-pair import
  // nor a certificate import. Both keys are checked before anything is written.
  for (const Case& c : mismatches) {
    const Bytes pair = tessmoor::testing::EnvelopedKeyPair(signingKey, c.pairKey);
    sim_.enableTrace(tessmoor::testing::kDeviceReader);
    EXPECT_EQ(device_->ImportDualCertAndKeyPair(2, c.signCert.data(), static_cast<uint32_t>(c.signCert.size()),
                                                exch.data(), static_cast<uint32_t>(exch.size()), pair.data(),
                                                static_cast<uint32_t>(pair.size()), nullptr),
              0x8100000Eu)
        << c.what;
    EXPECT_EQ(CommandCount(kInsImportEccKeyPair), 0u) << c.what;
    EXPECT_EQ(CommandCount(kInsImportCertificate), 0u) << c.what;
  }

  const Bytes pair = tessmoor::testing::EnvelopedKeyPair(signingKey, exchKey.get());
  ASSERT_EQ(device_->ImportDualCertAndKeyPair(2, sign.data(), static_cast<uint32_t>(sign.size()), exch.data(),
                                              static_cast<uint32_t>(exch.size()), pair.data(),
                                              static_cast<uint32_t>(pair.size()), nullptr),
            0u);
  // A matching pair puts both certificates into VELK_ECC_CON. Because the exchange certificate is
  // SM2, the status becomes 3.
  EXPECT_TRUE(HasCertificate("VELK_ECC_CON", true));
  EXPECT_TRUE(HasCertificate("VELK_ECC_CON", false));
  uint32_t status = 0;
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  EXPECT_EQ(status, 3u);
}

// Before Initialise, each operation below is refused with 0x8100000B, except IsDefaultPIN, which
// gives 0x81000002.
TEST_F(GmDeviceTest, PinsAndOperationsWithoutApplication) {
  uint32_t left = 0;
  EXPECT_EQ(device_->VerifyPIN(1, kUserPin, &left), 0x8100000Bu);
  int isDefault = 0;
  EXPECT_EQ(device_->IsDefaultPIN(&isDefault), 0x81000002u);
  uint32_t count = 0;
  EXPECT_EQ(device_->GetCertCount(&count, FALSE), 0x8100000Bu);
  EXPECT_EQ(device_->DeleteContainer(nullptr, TRUE), 0x8100000Bu);

  Initialise();
  // One wrong user PIN returns 0x8100004F and leaves 9 tries.
  EXPECT_EQ(device_->VerifyPIN(1, "wrong", &left), 0x8100004Fu);
  EXPECT_EQ(left, 9u);
  EXPECT_EQ(device_->VerifyPIN(1, kUserPin, &left), 0u);
  EXPECT_EQ(device_->ChangePIN(1, kUserPin, "Changed#1", &left), 0u);
  EXPECT_EQ(device_->VerifyPIN(1, "Changed#1", &left), 0u);
  // UnLockPIN with the SO PIN sets the user PIN back to kUserPin: "Changed#1" is replaced, as the
  // next verification shows.
  EXPECT_EQ(device_->UnLockPIN(kSoPin, kUserPin, &left), 0u);
  EXPECT_EQ(device_->VerifyPIN(1, kUserPin, &left), 0u);
  uint8_t random[16] = {};
  EXPECT_EQ(device_->GenRandom(random, sizeof random), 0u);
  // A null output buffer is refused with 0x81000004 even though the length is 16.
  EXPECT_EQ(device_->GenRandom(nullptr, 16), 0x81000004u);
}

// OpenSession(2, usage) walks the containers in order. It takes the first one that has both a key
// and a certificate of that usage. NO_KEY has a signing certificate but no key, so it is passed
// over for usage 1.
TEST_F(GmDeviceTest, OpenSessionTakesTheFirstContainerWithKeyAndCertificateOfThatUsage) {
  Initialise();
  // First SM2 container: only an exchange certificate.
  HCONTAINER exchOnly = Create("EXCH_ONLY");
  GenerateSm2(exchOnly);
  ASSERT_EQ(Import(exchOnly, false, IssueOther("x", "sm2", kExchUsage)), 0u);
  Close(exchOnly);
  // A container without keys but with a signing certificate: type 0.
  HCONTAINER noKey = Create("NO_KEY");
  ASSERT_EQ(Import(noKey, true, IssueOther("n", "sm2", kSignUsage)), 0u);
  Close(noKey);
  HCONTAINER signing = Create("SIGNING");
  const ECCPUBLICKEYBLOB key = GenerateSm2(signing);
  ASSERT_EQ(Import(signing, true, IssueFor("signing", key, kSignUsage)), 0u);
  Close(signing);

  CSession* session = nullptr;
  ASSERT_EQ(device_->OpenSession(2, 1, &session), 0u);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->ContainerName(), "SIGNING");
  EXPECT_EQ(session->CspName(), tessmoor::testing::kDeviceReader);
  // The session is a CGMSession that shares the device's handles. Its exported public key equals
  // the one generated in SIGNING.
  auto* gm = dynamic_cast<CGMSession*>(session);
  ASSERT_NE(gm, nullptr);
  EXPECT_EQ(gm->DeviceHandle(), device_->DeviceHandle());
  EXPECT_EQ(gm->ApplicationHandle(), device_->ApplicationHandle());
  tessmoor::PublicKeyBlob blob{};
  ASSERT_EQ(session->ExportPublicKey(2, TRUE, &blob), 0u);
  EXPECT_EQ(std::memcmp(blob.key.sm2.x, key.XCoordinate, 64), 0);
  // CloseSession does not free the session: the caller deletes it afterwards.
  EXPECT_EQ(device_->CloseSession(session), 0u);
  delete session;

  // The exchange usage finds the first container.
  ASSERT_EQ(device_->OpenSession(2, 2, &session), 0u);
  EXPECT_EQ(session->ContainerName(), "EXCH_ONLY");
  EXPECT_EQ(device_->CloseSession(session), 0u);
  // A second close of the same session is refused with 0x8100000B.
  EXPECT_EQ(device_->CloseSession(session), 0x8100000Bu);  // closed once
  delete session;

  session = nullptr;
  // Algorithm 1 finds no matching container (0x81000014), and algorithm 3 is refused as an
  // argument (0x81000004). In both cases the out-pointer stays null.
  EXPECT_EQ(device_->OpenSession(1, 1, &session), 0x81000014u);
  EXPECT_EQ(device_->OpenSession(3, 1, &session), 0x81000004u);
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(device_->CloseSession(nullptr), 0x81000004u);
}

// Without Initialise there is no application, and OpenSession fails with 0x81000058.
TEST_F(GmDeviceTest, OpenSessionWithoutApplicationReportsIt) {
  CSession* session = nullptr;
  EXPECT_EQ(device_->OpenSession(2, 1, &session), 0x81000058u);
  EXPECT_EQ(session, nullptr);
}

}  // namespace
