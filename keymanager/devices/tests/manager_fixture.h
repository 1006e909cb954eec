// The device manager over emulated tokens of libpcsc-sim: libhalvex.so and
// libpemberx.so named by a device description written into the fresh
// system root's registry with velkreg, the first token made ready by the
// SKF token fixture (an application with its PIN, a test authority for
// certificates), and queue receivers for the manager's events.
#pragma once

#include "devices/device_description.h"
#include "devices/device_manager.h"
#include "devices/tests/gm_token.h"
#include "devices/tests/p11_token.h"
#include "foundation/support/log_file.h"
#include "velk/certstore.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tessmoor::testing {

using namespace std::chrono_literals;

// Events come at the next poll of a library's event thread; this only
// bounds a test that would otherwise hang.
inline constexpr std::chrono::milliseconds kEventBound = 60 * CPKCS11Proxy::kPollInterval;

// Reader i of the SKF library, with its own serial number and label.
inline std::string ManagedReader(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "QMX CCID KEY 0 %02d 00", i);
  return name;
}
inline std::string ManagedSerial(int i) { return "TSIM00000000" + std::to_string(10 + i); }
inline std::string ManagedLabel(int i) { return "TOKEN-" + std::string(1, static_cast<char>('A' + i)); }
// A label as a device whose default side is the PKCS#11 one gives it:
// blank-padded to the token's 32-byte field.
inline std::string ListedLabel(std::string label) {
  label.resize(32, ' ');
  return label;
}

class ManagerTest : public GmToken {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "HKLM is writable by root only";
    GmToken::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(sim_.root() / "c" / "halvex");
    std::filesystem::create_directories(sim_.root() / "c" / "kmlog");
    ASSERT_TRUE(SetHalvexSkfPath(PEMBERX_LIBRARY));
    CLogFile::GetInstance().Initialize(true, 0, u"C:\\kmlog");
    first_ = std::make_shared<QueueEventTarget>();
    second_ = std::make_shared<QueueEventTarget>();
  }
  void TearDown() override {
    manager_.reset();
    CloseTokenHandles();
    CLogFile::GetInstance().Initialize(false, 0, u"");
    GmToken::TearDown();
  }

  // The process's manager (CDeviceManager's instance), as the program runs
  // it, with the fixture's token listed, its SKF side the default unless
  // said otherwise. The caller releases the instance.
  void StartProcessManager(SdkType defaultType = SDK_TYPE_SKF) {
    CloseTokenHandles();
    ASSERT_TRUE(Describe("Corvane", "Corvane", defaultType));
    CDeviceManager* manager = CDeviceManager::GetInstance();
    ASSERT_EQ(manager->AddEventHandler(first_, 7), 0u);
    ASSERT_EQ(manager->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
    manager->WaitForLoaders();
    ASSERT_EQ(manager->GetDeviceCount(), 1u);
    // The list's first "changed" event: the manager follows insertions now.
    ASSERT_TRUE(first_->WaitFor(1, kEventBound));
  }

  // The SKF token fixture's own handles closed, so the manager meets the
  // token as a program would.
  void CloseTokenHandles() {
    for (HCONTAINER c : containers_) proxy_.Call(&SkfEntryPoints::SKF_CloseContainer, c);
    containers_.clear();
    if (app_ != nullptr) proxy_.Call(&SkfEntryPoints::SKF_CloseApplication, app_);
    app_ = nullptr;
    if (dev_ != nullptr) proxy_.Call(&SkfEntryPoints::SKF_DisConnectDev, dev_);
    dev_ = nullptr;
  }

  // A further token in reader `i` (i > 0), factory-fresh with its own
  // serial number and label.
  void InsertToken(int i) const {
    tokensim::FactorySettings settings;
    settings.serial = ManagedSerial(i);
    settings.label = ManagedLabel(i);
    sim_.insert(ManagedReader(i), settings);
  }

  static bool Reg(const std::string& sub, const std::string& name, const std::string& type, const std::string& data) {
    const std::string command = std::string("'") + VELKREG_TOOL + "' set 'HKLM\\" + kKeyManagerRegistryPath + "\\" +
                                sub + "' '" + name + "' " + type + " '" + data + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  // A description with both libraries.
  static bool Describe(const std::string& sub, const std::string& sdkName, uint32_t defaultType,
                       const std::string& p11 = HALVEX_LIBRARY, const std::string& skf = PEMBERX_LIBRARY) {
    bool ok = Reg(sub, "SDKName", "sz", sdkName) && Reg(sub, "Manufacturer", "sz", "LQT") &&
              Reg(sub, "DefaultSdkType", "dword", std::to_string(defaultType)) &&
              Reg(sub, "CSPName", "sz", kCspName);
    if (!p11.empty()) ok = ok && Reg(sub, "P11Image", "sz", p11);
    if (!skf.empty()) ok = ok && Reg(sub, "SKFImage", "sz", skf);
    return ok;
  }

  // The manager made, both receivers registered (arguments 7 and 8), the
  // descriptions read and loaded.
  void Start() {
    manager_ = std::make_unique<CDeviceManager>();
    ASSERT_EQ(manager_->AddEventHandler(first_, 7), 0u);
    ASSERT_EQ(manager_->AddEventHandler(second_, 8), 0u);
    ASSERT_EQ(manager_->EnumDevices(kKeyManagerRegistryPath, 1), 0u);
    manager_->WaitForLoaders();
    ASSERT_FALSE(manager_->IsLoading());
  }

  static std::string Label(CDevice& device) {
    uint8_t buffer[128] = {};
    uint32_t length = sizeof buffer;
    if (device.GetLabel(buffer, &length) != 0) return "<failed>";
    return reinterpret_cast<const char*>(buffer);
  }
  std::vector<std::string> Labels() {
    std::vector<std::string> labels;
    for (uint32_t i = 0; i < manager_->GetDeviceCount(); ++i) {
      std::shared_ptr<CDevice> d = manager_->GetDevice(i);
      labels.push_back(d ? Label(*d) : "<none>");
    }
    return labels;
  }

  // The DER certificates of the user's personal store.
  static std::set<Bytes> PersonalStore() {
    std::set<Bytes> found;
    VELK_HCERTSTORE store = velk_cert_open_system_store("MY", VELK_CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr) return found;
    for (const velk_cert_context* c = velk_cert_enum(store, nullptr); c != nullptr; c = velk_cert_enum(store, c)) {
      uint32_t size = 0;
      const uint8_t* der = velk_cert_encoded(c, &size);
      found.insert(Bytes(der, der + size));
    }
    velk_cert_close_store(store);
    return found;
  }

  // "provider|container" of each certificate of the personal store: where
  // CryptoAPI programs look for its private key.
  static std::set<std::string> StoredKeyProviders() {
    std::set<std::string> found;
    VELK_HCERTSTORE store = velk_cert_open_system_store("MY", VELK_CERT_SYSTEM_STORE_CURRENT_USER);
    if (store == nullptr) return found;
    for (const velk_cert_context* c = velk_cert_enum(store, nullptr); c != nullptr; c = velk_cert_enum(store, c)) {
      CX509Certificate cert;
      char16_t provider[128] = {};
      char16_t container[128] = {};
      uint32_t providerLength = 127;
      uint32_t containerLength = 127;
      if (cert.FromContext(c) != 0 || cert.get_ProviderName(provider, &providerLength) != 0 ||
          cert.get_Container(container, &containerLength) != 0) {
        found.insert("<none>");
        continue;
      }
      const std::u16string p(provider);
      const std::u16string k(container);
      found.insert(std::string(p.begin(), p.end()) + "|" + std::string(k.begin(), k.end()));
    }
    velk_cert_close_store(store);
    return found;
  }

  std::unique_ptr<CDeviceManager> manager_;
  std::shared_ptr<QueueEventTarget> first_;
  std::shared_ptr<QueueEventTarget> second_;
};

}  // namespace tessmoor::testing
