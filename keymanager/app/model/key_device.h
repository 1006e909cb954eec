// What the application's windows and tasks ask of a token: the operations
// of the device facade they use, so that the facade binds to them with a
// thin adapter and tests give plain records. Texts are ANSI bytes, as the
// device layer keeps them.
#ifndef TESSMOOR_APP_MODEL_KEY_DEVICE_H
#define TESSMOOR_APP_MODEL_KEY_DEVICE_H

#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/result_codes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessmoor::app {

class KeyDevice {
 public:
  virtual ~KeyDevice() = default;
  virtual std::string Label() = 0;
  virtual std::string SerialNumber() = 0;
  virtual KeyManagerResult GetCertCount(uint32_t& count) = 0;
  // A certificate shared with the device: it stays valid for its holder
  // after a refresh of the device.
  virtual KeyManagerResult GetCertObj(uint32_t index, std::shared_ptr<CX509Certificate>& certificate) = 0;
  // PIN type 1 is the user PIN; retries is the count left after a failure.
  virtual KeyManagerResult ChangePIN(uint32_t pinType, std::string_view oldPin, std::string_view newPin,
                                     uint32_t& retries) = 0;
};

// The devices in the manager's order.
class DeviceList {
 public:
  virtual ~DeviceList() = default;
  virtual std::vector<std::shared_ptr<KeyDevice>> Devices() = 0;
  // Lists the devices again (the resulting device event refills the windows).
  virtual void Rescan() = 0;
};

// A plain device: label, serial number and certificates, with the PIN
// change answered by a function (a token stand-in for windows and tasks).
class DeviceRecord : public KeyDevice {
 public:
  using PinChange = std::function<KeyManagerResult(std::string_view, std::string_view, uint32_t&)>;

  DeviceRecord(std::string label, std::string serial, std::vector<std::shared_ptr<CX509Certificate>> certificates,
               PinChange change = {})
      : label_(std::move(label)), serial_(std::move(serial)), certificates_(std::move(certificates)),
        change_(std::move(change)) {}

  std::string Label() override { return label_; }
  std::string SerialNumber() override { return serial_; }
  KeyManagerResult GetCertCount(uint32_t& count) override {
    count = static_cast<uint32_t>(certificates_.size());
    return KMR_SUCCESS;
  }
  KeyManagerResult GetCertObj(uint32_t index, std::shared_ptr<CX509Certificate>& certificate) override {
    if (index >= certificates_.size()) return KMR_BAD_ARGUMENT;
    certificate = certificates_[index];
    return certificate ? KMR_SUCCESS : KMR_CERTIFICATE_NOT_FOUND;
  }
  KeyManagerResult ChangePIN(uint32_t pinType, std::string_view oldPin, std::string_view newPin,
                             uint32_t& retries) override {
    if (pinType != 1 || !change_) return KMR_NOT_SUPPORTED;
    return change_(oldPin, newPin, retries);
  }

 private:
  std::string label_;
  std::string serial_;
  std::vector<std::shared_ptr<CX509Certificate>> certificates_;
  PinChange change_;
};

class DeviceRecords : public DeviceList {
 public:
  std::vector<std::shared_ptr<KeyDevice>> devices;
  int rescans = 0;
  std::vector<std::shared_ptr<KeyDevice>> Devices() override { return devices; }
  void Rescan() override { ++rescans; }
};

}  // namespace tessmoor::app

#endif
