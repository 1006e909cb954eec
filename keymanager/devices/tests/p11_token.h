// The PKCS#11 side on libhalvex.so loaded by path, over emulated tokens of
// libpcsc-sim: a fresh system root whose registry names libpemberx.so as
// Halvex's SKF library, and the events a binding hands on.
#pragma once

#include "devices/pkcs11_device.h"
#include "devices/pkcs11_proxy.h"
#include "devices/tests/gm_token.h"
#include "foundation/support/log_file.h"
#include "velk/registry.h"

#include "testkit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace tessmoor::testing {

using namespace std::chrono_literals;

inline const std::string kP11Reader(tokensim::testkit::kTokenReader);
inline constexpr char kCspName[] = "LQT Corvane CSP";

// A text value of the device stack's machine key, where Halvex reads the
// SKF library's path ("SKFPath") and the CSP its own libraries.
inline bool SetDeviceStackValue(const char* name, const std::string& value) {
  VELK_HKEY h = nullptr;
  if (velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE,
                          "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\VELK CSP v1.0 for TavikTV730",
                          VELK_KEY_ALL_ACCESS, &h) != 0) {
    return false;
  }
  const bool ok = velk_reg_set_value(h, name, VELK_REG_SZ, reinterpret_cast<const uint8_t*>(value.c_str()),
                                     static_cast<uint32_t>(value.size() + 1)) == 0;
  velk_reg_close_key(h);
  return ok;
}

inline bool SetHalvexSkfPath(const std::string& path) { return SetDeviceStackValue("SKFPath", path); }

// Slot events a binding handed on: slot, type, whether the device came
// connected.
struct SlotEvents {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::tuple<uint32_t, uint32_t, bool>> seen;

  static void Callback(std::unique_ptr<CDeviceFake> device, uint32_t type, void* argument) {
    auto* self = static_cast<SlotEvents*>(argument);
    auto* p11 = static_cast<CPKCS11Device*>(device.get());
    std::lock_guard guard(self->lock);
    self->seen.emplace_back(device->SlotId(), type, p11->SessionHandle() != 0);
    self->changed.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, limit, [&] { return seen.size() >= n; });
  }
  size_t Count() {
    std::lock_guard guard(lock);
    return seen.size();
  }
};

class HalvexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "HKLM is writable by root only; SKFPath cannot be set";
    std::filesystem::create_directories(sim_.root() / "c" / "halvex");
    std::filesystem::create_directories(sim_.root() / "c" / "kivlog");
    std::filesystem::create_directories(sim_.root() / "c" / "kmlog");
    ASSERT_TRUE(SetHalvexSkfPath(PEMBERX_LIBRARY));
  }

  tokensim::testkit::SimFolder sim_;
};

inline constexpr char kP11SoPin[] = "So#Pin0123";
inline constexpr char kP11UserPin[] = "User#Pin42";
inline constexpr char kP11Label[] = "VELK P11";

// One emulated token in slot 2 of Halvex, its device object connected, and
// what the tests prepare beside it: RSA keys made on the token through the
// SKF library (Halvex's own back end) with certificates from an RSA test
// authority.
class HalvexDeviceTest : public HalvexTest {
 protected:
  void SetUp() override {
    HalvexTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CLogFile::GetInstance().Initialize(true, 0, u"C:\\kmlog");
    sim_.insert(kP11Reader);
    ASSERT_EQ(proxy_.Load(HALVEX_LIBRARY, "", &args_), 0u);
    ASSERT_NO_FATAL_FAILURE(Reconnect());
  }
  void TearDown() override {
    CLogFile::GetInstance().Initialize(false, 0, u"");
    device_.reset();
    proxy_.Unload();
    skf_.Unload();
  }

  // A fresh, connected device object for the token (the old one's session
  // closed first, which logs the token out).
  void Reconnect() {
    device_.reset();
    device_ = std::make_unique<CPKCS11Device>(&proxy_, 2, kCspName);
    ASSERT_EQ(device_->Connect(), 0u);
  }
  // The library loaded afresh, which reads the token information again
  // (Halvex keeps a token's label from when it first saw the token).
  void Reload() {
    device_.reset();
    proxy_.Unload();
    ASSERT_EQ(proxy_.Load(HALVEX_LIBRARY, "", &args_), 0u);
    ASSERT_NO_FATAL_FAILURE(Reconnect());
  }
  void Initialise() {
    const uint8_t key[16] = {1};
    ASSERT_EQ(device_->Initiliaze("VELK_APP", key, 16, kP11SoPin, kP11UserPin, 10, kP11Label), 0u);
  }
  void Login() {
    uint32_t left = 0;
    ASSERT_EQ(device_->VerifyPIN(PIN_TYPE_USER, kP11UserPin, &left), 0u);
  }

  // The RSA authority; made on first use.
  testkit::TestCa& Ca() {
    if (ca_.dir().empty()) {
      EXPECT_TRUE(ca_.Create(dir_.path(), "ca", "rsa", "/CN=Velk P11 Test CA"));
      EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl req -new -newkey rsa:2048 -nodes -keyout throwaway.key "
                                           "-subj '/CN=throwaway' -out throwaway.csr"));
    }
    return ca_;
  }
  // A container name as a file name for the shell.
  static std::string FileStem(std::string name) {
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
  }
  // name.der: a certificate for the public key in name.pub.pem.
  bool IssueForKey(const std::string& name, const char* usage) {
    testkit::TestCa& ca = Ca();
    const std::string file = FileStem(name);
    testkit::WriteText(dir_ / (file + ".ext"), usage);
    return testkit::Sh(dir_.path(), "openssl x509 -req -in throwaway.csr -CA '" + ca.dir() + "/ca.pem' -CAkey '" +
                                        ca.dir() + "/ca.key.pem' -force_pubkey " + file + ".pub.pem -sha256 -set_serial " +
                                        std::to_string(++serial_) + " -days 30 -subj '/CN=" + name + "' -extfile " +
                                        file + ".ext -out " + file + ".pem") &&
           testkit::Sh(dir_.path(), "openssl x509 -in " + file + ".pem -outform DER -out " + file + ".der");
  }

  // A container `name` in the token's application with an RSA signing key
  // pair of `bits` made on the token and a certificate for it, whose key
  // usage is for signing or, with `exchangeUsage`, for key exchange; the
  // certificate's DER.
  testkit::Bytes RsaContainer(const std::string& name, bool exchangeUsage, ULONG bits = 2048) {
    static constexpr char kSign[] = "keyUsage=critical,digitalSignature,nonRepudiation\n";
    static constexpr char kExch[] = "keyUsage=critical,keyEncipherment,dataEncipherment\n";
    if (!skf_.IsLoaded()) {
      EXPECT_EQ(skf_.Load(PEMBERX_LIBRARY, "", &args_), 0u);
    }
    std::string reader = kP11Reader;
    std::string app = "VELK_APP";
    std::string container = name;
    std::string pin = kP11UserPin;
    DEVHANDLE dev = nullptr;
    HAPPLICATION happ = nullptr;
    HCONTAINER hc = nullptr;
    RSAPUBLICKEYBLOB key{};
    ULONG left = 0;
    testkit::Bytes der;
    const ULONG rcs[] = {
        skf_.Call(&SkfEntryPoints::SKF_ConnectDev, reader.data(), &dev),
        dev ? skf_.Call(&SkfEntryPoints::SKF_OpenApplication, dev, app.data(), &happ) : 1u,
        happ ? skf_.Call(&SkfEntryPoints::SKF_VerifyPIN, happ, ULONG{1}, pin.data(), &left) : 1u,
        happ ? skf_.Call(&SkfEntryPoints::SKF_CreateContainer, happ, container.data(), &hc) : 1u,
        hc ? skf_.Call(&SkfEntryPoints::SKF_GenRSAKeyPair, hc, bits, &key) : 1u};
    for (ULONG rc : rcs) EXPECT_EQ(rc, 0u) << "preparing container " << name;
    if (std::all_of(std::begin(rcs), std::end(rcs), [](ULONG rc) { return rc == 0; }) &&
        WritePublicKeyPem(dir_ / (FileStem(name) + ".pub.pem"), key) && IssueForKey(name, exchangeUsage ? kExch : kSign)) {
      der = testkit::ReadFile(dir_ / (FileStem(name) + ".der"));
      EXPECT_EQ(skf_.Call(&SkfEntryPoints::SKF_ImportCertificate, hc, BOOL{TRUE}, der.data(),
                          static_cast<ULONG>(der.size())),
                0u);
    }
    EXPECT_FALSE(der.empty()) << "container " << name << " not made: " << testkit::ShOut(dir_.path(), "cat cli.log");
    if (hc != nullptr) skf_.Call(&SkfEntryPoints::SKF_CloseContainer, hc);
    if (happ != nullptr) skf_.Call(&SkfEntryPoints::SKF_CloseApplication, happ);
    if (dev != nullptr) skf_.Call(&SkfEntryPoints::SKF_DisConnectDev, dev);
    return der;
  }

  std::string KmLog() const { return LogFilesUnder(sim_.root()); }

  SdkInitArgs args_;
  CPKCS11Proxy proxy_{kCspName};
  CGMDeviceProxy skf_{kCspName};
  std::unique_ptr<CPKCS11Device> device_;
  testkit::ScratchDir dir_;
  testkit::TestCa ca_;
  int serial_ = 0x4000;
};

}  // namespace tessmoor::testing
