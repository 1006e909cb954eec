// The device manager on libhalvex.so and libpemberx.so over emulated
// tokens: listing and pairing, the events and their receivers, RSA
// certificates in the user's personal store, the routing of a paired
// token, a refresh under a device another thread holds, and a stop while
// loading.
#include "devices/tests/manager_fixture.h"

#include <dirent.h>

#include <atomic>
#include <thread>

namespace tessmoor::testing {
namespace {

size_t ThreadCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(ManagerTest, TwoTokensAreListedOnceWithBothViewsPaired) {
  CloseTokenHandles();
  InsertToken(1);
  ASSERT_TRUE(Describe("Corvane", "Corvane", SDK_TYPE_PKCS11));
  ASSERT_NO_FATAL_FAILURE(Start());

  ASSERT_EQ(manager_->GetDeviceCount(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    std::shared_ptr<CDevice> device = manager_->GetDevice(i);
    ASSERT_TRUE(device);
    const DeviceIdentity id = device->Identity();
    EXPECT_TRUE(id.hasP11) << i;
    EXPECT_TRUE(id.hasSkf) << i;
    EXPECT_EQ(device->DefaultSdkType(), SDK_TYPE_PKCS11);
    EXPECT_EQ(id.defaultLibrary, HALVEX_LIBRARY);
  }
  EXPECT_EQ(manager_->GetDevice(2), nullptr);
  const std::vector<std::string> labels = Labels();
  EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()),
            (std::set<std::string>{ListedLabel("TOKENSIM"), ListedLabel(ManagedLabel(1))}));

  // One "list changed" after loading, to each receiver with its argument.
  ASSERT_TRUE(first_->WaitFor(1, kEventBound));
  for (const auto& [target, argument] : {std::pair{first_, 7u}, std::pair{second_, 8u}}) {
    const std::vector<QueueEventTarget::Posted> events = target->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, WM_KEYMGR_DEVICEEVENT);
    EXPECT_EQ(events[0].argument, argument);
    EXPECT_EQ(events[0].info.eventType, DEVICE_EVENT_LIST_UPDATED);
    EXPECT_EQ(events[0].info.deviceIndex, 0u);
    EXPECT_STREQ(events[0].info.label, "");
  }

  // Without force nothing changes; with it the tokens are listed again, and
  // a token still there keeps its device (held here too).
  std::shared_ptr<CDevice> held = manager_->GetDevice(0);
  EXPECT_EQ(manager_->EnumDevices(kKeyManagerRegistryPath, 0), 0u);
  EXPECT_EQ(manager_->GetDevice(0), held);
  EXPECT_EQ(manager_->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
  EXPECT_EQ(manager_->GetDeviceCount(), 2u);
  EXPECT_EQ(manager_->GetDevice(0), held);
  EXPECT_FALSE(held->IsReleased());
  EXPECT_NE(Label(*held), "<failed>");
  EXPECT_EQ(first_->Count(), 2u);
  EXPECT_TRUE(LogHolds(KmLog(), "SDK Corvane has been added!"));
}

// A forced enumeration while the loaders still run leaves their
// descriptions to them: every token is listed once either way.
TEST_F(ManagerTest, ARefreshDuringLoadingListsEachTokenOnce) {
  CloseTokenHandles();
  InsertToken(1);
  ASSERT_TRUE(Describe("Corvane", "Corvane", SDK_TYPE_PKCS11));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CDeviceManager manager;
    ASSERT_EQ(manager.EnumDevices(kKeyManagerRegistryPath, 1), 0u);
    ASSERT_EQ(manager.EnumDevices(kKeyManagerRegistryPath, 1), 0u);
    manager.WaitForLoaders();
    EXPECT_EQ(manager.GetDeviceCount(), 2u);
    ASSERT_EQ(manager.EnumDevices(kKeyManagerRegistryPath, 1), 0u);
    EXPECT_EQ(manager.GetDeviceCount(), 2u);
  }
}

TEST_F(ManagerTest, EventsReachEveryReceiverAsTheirOwnCopy) {
  CloseTokenHandles();
  ASSERT_TRUE(Describe("Corvane", "Corvane", SDK_TYPE_PKCS11));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(manager_->GetDeviceCount(), 1u);
  ASSERT_TRUE(first_->WaitFor(1, kEventBound));

  InsertToken(1);
  ASSERT_TRUE(first_->WaitFor(2, kEventBound));
  // Two tokens at once.
  InsertToken(2);
  InsertToken(3);
  ASSERT_TRUE(first_->WaitFor(4, kEventBound));
  ASSERT_TRUE(second_->WaitFor(4, kEventBound));
  EXPECT_EQ(manager_->GetDeviceCount(), 4u);

  // Inserting gave indexes 1 to 3 with the labels of those devices.
  const std::vector<std::string> labels = Labels();
  std::vector<QueueEventTarget::Posted> events = first_->Events();
  ASSERT_EQ(events.size(), 4u);
  std::set<std::string> inserted;
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].info.eventType, DEVICE_EVENT_INSERTED);
    EXPECT_EQ(events[i].info.deviceIndex, i);
    ASSERT_LT(events[i].info.deviceIndex, labels.size());
    EXPECT_EQ(labels[events[i].info.deviceIndex], events[i].info.label);
    inserted.insert(events[i].info.label);
  }
  EXPECT_EQ(inserted, (std::set<std::string>{ListedLabel(ManagedLabel(1)), ListedLabel(ManagedLabel(2)),
                                              ListedLabel(ManagedLabel(3))}));
  for (uint32_t i = 0; i < 4; ++i) {
    const DeviceIdentity id = manager_->GetDevice(i)->Identity();
    EXPECT_TRUE(id.hasP11 && id.hasSkf) << "an inserted token is paired too: " << i;
  }

  // Removing the second device posts its former index; those behind move up.
  const size_t at =
      static_cast<size_t>(std::find(labels.begin(), labels.end(), ListedLabel(ManagedLabel(1))) - labels.begin());
  ASSERT_LT(at, labels.size());
  ASSERT_TRUE(sim_.remove(ManagedReader(1)));
  ASSERT_TRUE(first_->WaitFor(5, kEventBound));
  ASSERT_TRUE(second_->WaitFor(5, kEventBound));
  events = first_->Events();
  EXPECT_EQ(events[4].info.eventType, DEVICE_EVENT_REMOVED);
  EXPECT_EQ(events[4].info.deviceIndex, at);
  EXPECT_STREQ(events[4].info.label, ListedLabel(ManagedLabel(1)).c_str());
  std::vector<std::string> after = labels;
  after.erase(after.begin() + static_cast<std::ptrdiff_t>(at));
  EXPECT_EQ(Labels(), after);

  // Two tokens leave at once.
  ASSERT_TRUE(sim_.remove(ManagedReader(2)));
  ASSERT_TRUE(sim_.remove(ManagedReader(3)));
  ASSERT_TRUE(first_->WaitFor(7, kEventBound));
  ASSERT_TRUE(second_->WaitFor(7, kEventBound));
  EXPECT_EQ(Labels(), std::vector<std::string>{ListedLabel("TOKENSIM")});

  // Every record kept what it was posted with; the second receiver got the
  // same events with its own argument.
  events = first_->Events();
  const std::vector<QueueEventTarget::Posted> others = second_->Events();
  ASSERT_EQ(events.size(), 7u);
  ASSERT_EQ(others.size(), 7u);
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].argument, 7u);
    EXPECT_EQ(others[i].argument, 8u);
    EXPECT_EQ(others[i].info.eventType, events[i].info.eventType);
    EXPECT_EQ(others[i].info.deviceIndex, events[i].info.deviceIndex);
    EXPECT_STREQ(others[i].info.label, events[i].info.label);
  }
  std::set<std::string> removed;
  for (size_t i = 4; i < 7; ++i) {
    EXPECT_EQ(events[i].info.eventType, DEVICE_EVENT_REMOVED);
    removed.insert(events[i].info.label);
  }
  EXPECT_EQ(removed, inserted);

  // A receiver taken away hears nothing more.
  ASSERT_EQ(manager_->RemoveEventHandler(second_.get(), 8), 0u);
  EXPECT_EQ(manager_->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
  EXPECT_EQ(first_->Count(), 8u);
  EXPECT_EQ(second_->Count(), 7u);
}

// A device held past its token's removal answers what its library says of
// a missing token; once the manager releases it, 0x8100000B.
TEST_F(ManagerTest, AHeldDeviceOutlivesItsTokenAndTheList) {
  CloseTokenHandles();
  ASSERT_TRUE(Describe("Corvane", "Corvane", SDK_TYPE_PKCS11));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(manager_->GetDeviceCount(), 1u);
  std::shared_ptr<CDevice> held = manager_->GetDevice(0);
  uint32_t left = 0;
  ASSERT_EQ(held->VerifyPIN(1, PIN_TYPE_USER, kUserPin, &left), 0u);

  ASSERT_TRUE(sim_.remove(kReader));
  ASSERT_TRUE(first_->WaitFor(2, kEventBound));
  EXPECT_EQ(first_->Events()[1].info.eventType, DEVICE_EVENT_REMOVED);
  EXPECT_EQ(manager_->GetDeviceCount(), 0u);
  EXPECT_FALSE(held->IsReleased());
  const KeyManagerResult res = held->VerifyPIN(1, PIN_TYPE_USER, kUserPin, &left);
  EXPECT_NE(res, KMR_SUCCESS);
  EXPECT_NE(res, KMR_MISSING_STATE) << "the library's own answer for a missing token";

  ASSERT_EQ(manager_->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
  EXPECT_TRUE(held->IsReleased());
  EXPECT_EQ(held->VerifyPIN(1, PIN_TYPE_USER, kUserPin, &left), KMR_MISSING_STATE);
}

// The SKF view lists both certificates of the token; only the RSA one goes
// to the user's personal store, naming the token's provider and container.
TEST_F(ManagerTest, OnlyRsaCertificatesAreRegistered) {
  Sm2Container("SM2BOX");
  RsaContainer("RSABOX");
  const Bytes rsa = Der("RSABOX");
  ASSERT_FALSE(rsa.empty());
  CloseTokenHandles();
  ASSERT_TRUE(Describe("Corvane", "Corvane", SDK_TYPE_SKF));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(manager_->GetDeviceCount(), 1u);
  CertificateList listed;
  ASSERT_EQ(manager_->GetDevice(0)->GetCertificates(0, &listed), 0u);
  std::set<Bytes> onToken;
  for (const CertificatePtr& cert : *listed) {
    uint32_t size = 0;
    const uint8_t* der = velk_cert_encoded(cert->get_CertContext(), &size);
    onToken.insert(Bytes(der, der + size));
  }
  EXPECT_EQ(onToken, (std::set<Bytes>{rsa, Der("SM2BOX")}));
  EXPECT_EQ(PersonalStore(), std::set<Bytes>{rsa});
  EXPECT_EQ(StoredKeyProviders(), std::set<std::string>{std::string(kCspName) + "|RSABOX"});
}

// Insertion registers the token's RSA certificate, removal takes it away.
// (The PKCS#11 library reports the events here: the SKF library compares
// each wait's reader list with the one that wait began with, so a change
// between two waits would not be reported.)
TEST_F(ManagerTest, RsaCertificatesFollowTheTokenInAndOut) {
  RsaContainer("RSABOX");
  const Bytes rsa = Der("RSABOX");
  ASSERT_FALSE(rsa.empty());
  CloseTokenHandles();
  // The token waits outside, with its state, until the manager runs.
  const std::filesystem::path token = sim_.tokenFile(kReader);
  const std::filesystem::path aside = sim_.dir() / "aside.token";
  std::filesystem::rename(token, aside);
  ASSERT_TRUE(Describe("Corvane", "Corvane", SDK_TYPE_PKCS11));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(manager_->GetDeviceCount(), 0u);
  EXPECT_TRUE(PersonalStore().empty());

  std::filesystem::rename(aside, token);
  ASSERT_TRUE(first_->WaitFor(1, kEventBound));
  ASSERT_EQ(manager_->GetDeviceCount(), 1u);
  EXPECT_EQ(first_->Events()[0].info.eventType, DEVICE_EVENT_INSERTED);
  EXPECT_EQ(PersonalStore(), std::set<Bytes>{rsa});

  std::filesystem::rename(token, aside);
  ASSERT_TRUE(first_->WaitFor(2, kEventBound));
  EXPECT_EQ(first_->Events()[1].info.eventType, DEVICE_EVENT_REMOVED);
  EXPECT_EQ(manager_->GetDeviceCount(), 0u);
  EXPECT_TRUE(PersonalStore().empty());
}

TEST_F(ManagerTest, APairedTokenRoutesEachCallToItsSide) {
  CloseTokenHandles();
  ASSERT_TRUE(Describe("Corvane", "Corvane", SDK_TYPE_PKCS11));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(manager_->GetDeviceCount(), 1u);
  std::shared_ptr<CDevice> device = manager_->GetDevice(0);
  ASSERT_EQ(device->DefaultSdkType(), SDK_TYPE_PKCS11);

  // The PIN goes to the SKF side although the default side is PKCS#11;
  // once it is verified there, the PKCS#11 side logs in with it too.
  StartTrace();
  uint32_t left = 99;
  ASSERT_EQ(device->VerifyPIN(1, PIN_TYPE_USER, kUserPin, &left), 0u);
  EXPECT_EQ(left, 0u);
  EXPECT_FALSE(Trace().empty()) << "the verification reached the card";
  std::string log = KmLog();
  EXPECT_TRUE(LogHolds(log, "CGMDevice::VerifyPIN"));
  EXPECT_TRUE(LogHolds(log, "CPKCS11Device::VerifyPIN"));

  // An SM2 request is the SKF side's: its length is an SM2 public key.
  uint32_t length = 0;
  ASSERT_EQ(device->GenCertRequest(1, KEY_ALG_SM2, 256, "CN=Routed", nullptr, &length), 0u);
  EXPECT_EQ(length, sizeof(ECCPUBLICKEYBLOB));
  log = KmLog();
  const size_t skfRequests = LogOccurrences(log, "CGMDevice::GenCertRequest");
  EXPECT_GT(skfRequests, 0u);
  // An RSA request is the PKCS#11 side's: the SKF side sees none, and a
  // side was there to answer. (What that side answers depends on its
  // request support, so the result itself is not pinned here.)
  const KeyManagerResult rsa = device->GenCertRequest(1, KEY_ALG_RSA, 2048, "CN=Routed", nullptr, &length);
  EXPECT_NE(rsa, KMR_MISSING_STATE);
  EXPECT_FALSE(LogHolds(KmLog(), "The interface is not found! ulType=0x1"));
  EXPECT_EQ(LogOccurrences(KmLog(), "CGMDevice::GenCertRequest"), skfRequests);
}

// A refresh drops only the manager's references: a thread that holds a
// device keeps reading its certificates (or is told the device is gone).
TEST_F(ManagerTest, RefreshWhileAnotherThreadReadsCertificates) {
  RsaContainer("RSABOX");
  Sm2Container("SM2BOX");
  CloseTokenHandles();
  ASSERT_TRUE(Describe("Corvane", "Corvane", SDK_TYPE_SKF));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(manager_->GetDeviceCount(), 1u);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::shared_ptr<CDevice> first = manager_->GetDevice(0);
    ASSERT_TRUE(first);
    std::atomic<bool> done{false};
    std::atomic<int> read{0};
    std::atomic<int> gone{0};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
      std::shared_ptr<CDevice> device = first;
      for (int i = 0; !done.load() || i < 20; ++i) {
        CertificateList list;
        const KeyManagerResult res = device->GetCertificates(i % 3 == 0, &list);
        if (res == KMR_SUCCESS) {
          for (const CertificatePtr& cert : *list) {
            uint32_t type = 0;
            if (cert->get_KeyType(&type) != 0) ++wrong;
          }
          if (list->size() != 2) ++wrong;
          ++read;
        } else if (res == KMR_MISSING_STATE) {
          ++gone;
          // Take what the manager lists now.
          if (std::shared_ptr<CDevice> now = manager_->GetDevice(0)) device = now;
        } else {
          ++wrong;
        }
      }
    });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(manager_->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(read.load(), 0);
    EXPECT_EQ(gone.load(), 0) << "the token is still there: its device stays";
    EXPECT_EQ(manager_->GetDevice(0), first);
    CertificateList list;
    EXPECT_EQ(first->GetCertificates(0, &list), 0u);
  }
  EXPECT_EQ(manager_->GetDeviceCount(), 1u);
}

// A forced listing keeps the device of a token still there, with what its
// holders left on it, and reads the token's information again; the device
// of a token gone is released.
TEST_F(ManagerTest, ARefreshKeepsTheDevicesOfTokensStillThere) {
  CloseTokenHandles();
  InsertToken(1);
  ASSERT_TRUE(Describe("Corvane", "Corvane", SDK_TYPE_SKF));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(manager_->GetDeviceCount(), 2u);
  std::vector<std::shared_ptr<CDevice>> before = {manager_->GetDevice(0), manager_->GetDevice(1)};
  const auto fixtureToken = std::find_if(before.begin(), before.end(),
                                         [](const std::shared_ptr<CDevice>& d) { return Label(*d) == "TOKENSIM"; });
  ASSERT_NE(fixtureToken, before.end());
  std::shared_ptr<CDevice> held = *fixtureToken;
  std::shared_ptr<CDevice> other = held == before[0] ? before[1] : before[0];
  uint32_t left = 0;
  ASSERT_EQ(held->VerifyPIN(7, PIN_TYPE_USER, kUserPin, &left), 0u);
  // Another program renames the token meanwhile.
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_ConnectDev, const_cast<char*>(kReader.c_str()), &dev_), 0u);
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_SetLabel, dev_, const_cast<char*>("RENAMED")), 0u);
  CloseTokenHandles();

  ASSERT_EQ(manager_->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
  ASSERT_EQ(manager_->GetDeviceCount(), 2u);
  const std::set<std::shared_ptr<CDevice>> after = {manager_->GetDevice(0), manager_->GetDevice(1)};
  EXPECT_TRUE(after.contains(held));
  EXPECT_TRUE(after.contains(other));
  EXPECT_FALSE(held->IsReleased());
  EXPECT_EQ(Label(*held), "RENAMED") << "its information was read again";
  int loggedIn = 0;
  DeviceOwnerId owner = 0;
  ASSERT_EQ(held->IsLoginned(&loggedIn, &owner), 0u);
  EXPECT_EQ(loggedIn, 1);
  EXPECT_EQ(owner, 7u);

  // Events so far: the first listing's and the refresh's; then the removal.
  ASSERT_TRUE(sim_.remove(ManagedReader(1)));
  ASSERT_TRUE(first_->WaitFor(3, kEventBound));
  ASSERT_EQ(manager_->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
  EXPECT_EQ(manager_->GetDeviceCount(), 1u);
  EXPECT_EQ(manager_->GetDevice(0), held);
  EXPECT_TRUE(other->IsReleased());
}

// A forced listing keeps the certificate objects of a token still there,
// on either default side: a holder's certificate is listed again as the
// very object it holds while the token holds the certificate. One deleted
// from the token by another program is listed no more.
TEST_F(ManagerTest, ARefreshKeepsTheCertificatesTheTokenStillHolds) {
  Sm2Container("SM2BOX");
  RsaContainer("RSABOX");
  CloseTokenHandles();
  for (const SdkType side : {SDK_TYPE_SKF, SDK_TYPE_PKCS11}) {
    SCOPED_TRACE(side == SDK_TYPE_SKF ? "SKF side" : "PKCS#11 side");
    manager_.reset();
    ASSERT_TRUE(Describe("Corvane", "Corvane", side));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(manager_->GetDeviceCount(), 1u);
    std::shared_ptr<CDevice> device = manager_->GetDevice(0);
    CertificateList before;
    ASSERT_EQ(device->GetCertificates(0, &before), 0u);
    ASSERT_EQ(before->size(), 2u);

    for (int i = 0; i < 2; ++i) ASSERT_EQ(manager_->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
    ASSERT_EQ(manager_->GetDevice(0), device);
    CertificateList after;
    ASSERT_EQ(device->GetCertificates(0, &after), 0u);
    EXPECT_EQ(std::set<CertificatePtr>(after->begin(), after->end()),
              std::set<CertificatePtr>(before->begin(), before->end()));
    // Read again by the device itself, not only by the manager.
    ASSERT_EQ(device->GetCertificates(1, &after), 0u);
    EXPECT_EQ(std::set<CertificatePtr>(after->begin(), after->end()),
              std::set<CertificatePtr>(before->begin(), before->end()));
  }

  // Another program deletes the SM2 container; the RSA certificate stays.
  std::string reader = kReader;
  std::string app = kAppName;
  ULONG left = 0;
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_ConnectDev, reader.data(), &dev_), 0u);
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_OpenApplication, dev_, app.data(), &app_), 0u);
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_VerifyPIN, app_, 1, const_cast<char*>(kUserPin), &left), 0u);
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_DeleteContainer, app_, const_cast<char*>("SM2BOX")), 0u);
  CloseTokenHandles();
  std::shared_ptr<CDevice> device = manager_->GetDevice(0);
  CertificateList before;
  ASSERT_EQ(device->GetCertificates(0, &before), 0u);
  ASSERT_EQ(manager_->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
  CertificateList after;
  ASSERT_EQ(device->GetCertificates(0, &after), 0u);
  ASSERT_EQ(after->size(), 1u);
  uint32_t size = 0;
  const uint8_t* der = velk_cert_encoded((*after)[0]->get_CertContext(), &size);
  EXPECT_EQ(Bytes(der, der + size), Der("RSABOX"));
  EXPECT_EQ(std::count(before->begin(), before->end(), (*after)[0]), 1) << "the RSA certificate is the one held";
}

// The process's manager is made once and, when released, lets its
// receivers go.
TEST(ProcessManager, IsMadeOnceUntilReleased) {
  tokensim::testkit::SimFolder sim;
  CDeviceManager* manager = CDeviceManager::GetInstance();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(CDeviceManager::GetInstance(nullptr), manager);
  auto target = std::make_shared<QueueEventTarget>();
  ASSERT_EQ(manager->AddEventHandler(target, 1), 0u);
  ASSERT_EQ(manager->AddEventHandler(target, 1), 0u);  // the same pair once
  EXPECT_EQ(target.use_count(), 2);
  CDeviceManager::ReleaseInstance();
  EXPECT_EQ(target.use_count(), 1);
  CDeviceManager* again = CDeviceManager::GetInstance();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->GetDeviceCount(), 0u);
  CDeviceManager::ReleaseInstance();
}

TEST_F(ManagerTest, StopDuringLoadingEndsEveryThread) {
  CloseTokenHandles();
  InsertToken(1);
  ASSERT_TRUE(Describe("Corvane", "Corvane", SDK_TYPE_PKCS11));
  ASSERT_TRUE(Describe("Pemberx", "Pemberx only", SDK_TYPE_SKF, "", PEMBERX_LIBRARY));
  const size_t before = ThreadCount();
  for (int round = 0; round < 3; ++round) {
    auto manager = std::make_unique<CDeviceManager>();
    ASSERT_EQ(manager->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
    manager->Stop();
    EXPECT_FALSE(manager->IsLoading());
    EXPECT_EQ(manager->GetDeviceCount(), 0u);
    manager.reset();
    EXPECT_EQ(ThreadCount(), before) << "round " << round;
  }
}

}  // namespace
}  // namespace tessmoor::testing
