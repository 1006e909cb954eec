#include "app/application/device_adapter.h"

#include <string>

namespace tessmoor::app {
namespace {

// A text output of the facade: asked with a buffer of 256 bytes, then once
// more with the length it names when that was too small.
template <class Read>
std::string ReadText(Read read) {
  std::string buffer(256, '\0');
  uint32_t length = static_cast<uint32_t>(buffer.size());
  KeyManagerResult result = read(reinterpret_cast<uint8_t*>(buffer.data()), &length);
  if (result != KMR_SUCCESS && length > buffer.size()) {
    buffer.assign(length, '\0');
    result = read(reinterpret_cast<uint8_t*>(buffer.data()), &length);
  }
  if (result != KMR_SUCCESS) return {};
  buffer.resize(std::min<size_t>(length, buffer.size()));
  // The length may count the terminator.
  if (const size_t end = buffer.find('\0'); end != std::string::npos) buffer.resize(end);
  return buffer;
}

}  // namespace

std::string FacadeDevice::Label() {
  return ReadText([&](uint8_t* out, uint32_t* length) { return device_->GetLabel(out, length); });
}

std::string FacadeDevice::SerialNumber() {
  return ReadText([&](uint8_t* out, uint32_t* length) { return device_->GetSN(out, length); });
}

KeyManagerResult FacadeDevice::GetCertCount(uint32_t& count) { return device_->GetCertCount(&count, 0); }

KeyManagerResult FacadeDevice::GetCertObj(uint32_t index, std::shared_ptr<CX509Certificate>& certificate) {
  return device_->GetCertObj(index, &certificate);
}

KeyManagerResult FacadeDevice::ChangePIN(uint32_t pinType, std::string_view oldPin, std::string_view newPin,
                                         uint32_t& retries) {
  const std::string oldText(oldPin), newText(newPin);
  const KeyManagerResult result = device_->ChangePIN(pinType, oldText.c_str(), newText.c_str(), &retries);
  // The change logs the card in with the old PIN: that login ends here, or
  // a page would find the token's keys open.
  device_->EndLogin();
  return result;
}

std::vector<std::shared_ptr<KeyDevice>> ManagerDeviceList::Devices() {
  std::vector<std::shared_ptr<KeyDevice>> devices;
  if (manager_ == nullptr) return devices;
  const uint32_t count = manager_->GetDeviceCount();
  for (uint32_t i = 0; i < count; ++i) {
    // The list may shrink meanwhile: the rest is not there any more.
    std::shared_ptr<CDevice> device = manager_->GetDevice(i);
    if (!device) break;
    devices.push_back(std::make_shared<FacadeDevice>(std::move(device)));
  }
  return devices;
}

void ManagerDeviceList::Rescan() {
  if (manager_ != nullptr) manager_->EnumDevices(registryPath_.c_str(), 1);
}

}  // namespace tessmoor::app
