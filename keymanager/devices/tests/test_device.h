// A device object for the tests of the shared interface parts: it
// records its name, connects or fails as told, and serves nothing else.
#pragma once

#include "devices/device_fake.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace tessmoor::testing {

// Only Connect and Disconnect act; every other device operation returns KMR_NOT_SUPPORTED, and the
// device always reports SDK_TYPE_SKF, slot 0 and provider "Test CSP". Unlike RecordingDevice it
// keeps no record of calls.
class TestDevice : public CDeviceFake {
 public:
  // connectResult is fixed for the object's life, so a non-zero value makes every Connect fail
  // with that same value.
  TestDevice(CDeviceProxy* proxy, std::string name, KeyManagerResult connectResult = 0)
      : CDeviceFake(proxy, "Test CSP", std::move(name), 0), connectResult_(connectResult) {}

  using CDeviceFake::ReplaceCertificates;
  // True only between a Connect that returned 0 and the next Disconnect or failing Connect.
  bool connected() const { return connected_; }

  SdkType GetSdkType() const override { return SDK_TYPE_SKF; }
  // A failing Connect also clears connected_, so a device that was connected reads as disconnected
  // afterwards.
  KeyManagerResult Connect() override {
    connected_ = connectResult_ == 0;
    return connectResult_;
  }
  // Always succeeds, even on a device that never connected.
  KeyManagerResult Disconnect() override {
    connected_ = false;
    return 0;
  }
  // These refusals show up as KMR_NOT_SUPPORTED in any test that reaches an operation this device
  // does not serve.
  KeyManagerResult GetDevStatus(uint32_t*) override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult IsDefaultPIN(int*) override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult Initiliaze(const char*, const uint8_t*, uint32_t, const char*, const char*,
                              uint32_t, const char*) override {
    return KMR_NOT_SUPPORTED;
  }
  KeyManagerResult GetSN(uint8_t*, uint32_t*) override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult GetLabel(uint8_t*, uint32_t*) override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult SetLabel(const char*) override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult GetManufacturer(uint8_t*, uint32_t*) override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult VerifyPIN(uint32_t, const char*, uint32_t*) override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult ChangePIN(uint32_t, const char*, const char*, uint32_t*) override {
    return KMR_NOT_SUPPORTED;
  }
  KeyManagerResult UnLockPIN(const char*, const char*, uint32_t*) override {
    return KMR_NOT_SUPPORTED;
  }
  KeyManagerResult Logout() override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult OpenSession(uint32_t, uint32_t, CSession**) override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult CloseSession(CSession*) override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult GenRandom(uint8_t*, uint32_t) override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult GenCertRequest(int, uint32_t, uint32_t, const char*, uint8_t*,
                                  uint32_t*) override {
    return KMR_NOT_SUPPORTED;
  }
  KeyManagerResult ImportKeyPair(uint32_t, const uint8_t*, uint32_t) override {
    return KMR_NOT_SUPPORTED;
  }
  KeyManagerResult ImportCert(uint32_t, int, const uint8_t*, uint32_t) override {
    return KMR_NOT_SUPPORTED;
  }
  KeyManagerResult ImportPfx12(const uint8_t*, uint32_t, const char*) override {
    return KMR_NOT_SUPPORTED;
  }
  KeyManagerResult DecryptLra(const uint8_t*, uint32_t, uint8_t*, uint32_t*) override {
    return KMR_NOT_SUPPORTED;
  }
  KeyManagerResult GetCertCount(uint32_t*, int) override { return KMR_NOT_SUPPORTED; }
  KeyManagerResult GetEnvelopType(uint32_t, uint32_t*, uint32_t*) override {
    return KMR_NOT_SUPPORTED;
  }
  KeyManagerResult ImportDualCertAndKeyPair(uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                                            uint32_t, const uint8_t*, uint32_t,
                                            const char*) override {
    return KMR_NOT_SUPPORTED;
  }
  KeyManagerResult ImportDualCert(uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                                  uint32_t) override {
    return KMR_NOT_SUPPORTED;
  }
  KeyManagerResult DeleteContainer(const char*, int) override { return KMR_NOT_SUPPORTED; }

 private:
  // Stored at construction and never changed.
  KeyManagerResult connectResult_;
  bool connected_ = false;
};

}  // namespace tessmoor::testing
