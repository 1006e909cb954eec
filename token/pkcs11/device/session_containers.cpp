/*
 * Keeps one session's SKF handles for one device: the application is opened on first use,
 * containers are cached by name, and public keys are cached by name and signing flag. Passing a
 * different device to open or application first closes everything held for the old one. Nothing is
 * cached when a card call fails, so a later call asks the card again. forget drops one container
 * and its keys, while close releases everything; the destructor and move assignment both run
 * close.
 */
#include "session_containers.h"

#include "device_common.h"

#include <vector>

namespace halvex {

SessionContainers& SessionContainers::operator=(SessionContainers&& other) noexcept {
  if (this != &other) {
    // The object's own handles are closed before it takes over the other's.
    close();
    device_ = std::exchange(other.device_, nullptr);
    app_ = std::exchange(other.app_, nullptr);
    containers_ = std::move(other.containers_);
    rsaKeys_ = std::move(other.rsaKeys_);
    sm2Keys_ = std::move(other.sm2Keys_);
    // A moved-from map is valid but not guaranteed empty; clearing it ensures the source's
    // destructor closes no handle it no longer owns.
    other.containers_.clear();
    other.rsaKeys_.clear();
    other.sm2Keys_.clear();
  }
  return *this;
}

uint32_t SessionContainers::open(DEVHANDLE device, const std::string& name, HCONTAINER* container) {
  *container = nullptr;
  if (device == nullptr) return SAR_INVALIDHANDLEERR;
  // Handles of another connection are of no use on this one.
  if (device != device_) {
    close();
    device_ = device;
  }
  // A cached handle is returned without touching the card.
  if (const auto found = containers_.find(name); found != containers_.end()) {
    *container = found->second;
    return SAR_OK;
  }
  HAPPLICATION app = nullptr;
  if (const uint32_t rc = application(device, &app); rc != SAR_OK) return rc;
  std::vector<char> text(name.begin(), name.end());
  text.push_back('\0');
  HCONTAINER opened = nullptr;
  // application() has just set app_, which is the handle used here.
  const uint32_t rc = SKF_CALL(SKF_OpenContainer, app_, text.data(), &opened);
  if (rc != SAR_OK) return rc;
  containers_.emplace(name, opened);
  *container = opened;
  return SAR_OK;
}

uint32_t SessionContainers::application(DEVHANDLE device, HAPPLICATION* app) {
  *app = nullptr;
  if (device == nullptr) return SAR_INVALIDHANDLEERR;
  if (device != device_) {
    close();
    device_ = device;
  }
  if (app_ == nullptr) {
    device::Application opened(device);
    if (opened.result() != SAR_OK) return opened.result();
    // release hands the handle over, so it stays open in app_ until close.
    app_ = opened.release();
  }
  *app = app_;
  return SAR_OK;
}

uint32_t SessionContainers::rsaPublicKey(DEVHANDLE device, const std::string& name, bool signing,
                                         RsaPublicKey* key) {
  HCONTAINER container = nullptr;
  // open runs first, so a change of device has already cleared the key caches before the lookup.
  if (const uint32_t rc = open(device, name, &container); rc != SAR_OK) return rc;
  if (const auto found = rsaKeys_.find({name, signing}); found != rsaKeys_.end()) {
    *key = found->second;
    return SAR_OK;
  }
  if (const uint32_t rc = CII_Kiv_GetRSAPubKey(container, signing, key); rc != SAR_OK) return rc;
  rsaKeys_.emplace(KeyName{name, signing}, *key);
  return SAR_OK;
}

uint32_t SessionContainers::sm2PublicKey(DEVHANDLE device, const std::string& name, bool signing,
                                         Sm2PublicKey* key) {
  HCONTAINER container = nullptr;
  if (const uint32_t rc = open(device, name, &container); rc != SAR_OK) return rc;
  if (const auto found = sm2Keys_.find({name, signing}); found != sm2Keys_.end()) {
    *key = found->second;
    return SAR_OK;
  }
  if (const uint32_t rc = CII_Kiv_GetECCPubKey(container, signing, key); rc != SAR_OK) return rc;
  sm2Keys_.emplace(KeyName{name, signing}, *key);
  return SAR_OK;
}

void SessionContainers::forget(const std::string& name) {
  if (const auto found = containers_.find(name); found != containers_.end()) {
    SKF_CALL(SKF_CloseContainer, found->second);
    containers_.erase(found);
  }
  // Both the signing and the exchange entries are removed.
  for (const bool signing : {false, true}) {
    rsaKeys_.erase({name, signing});
    sm2Keys_.erase({name, signing});
  }
}

void SessionContainers::close() {
  for (const auto& [name, container] : containers_) SKF_CALL(SKF_CloseContainer, container);
  containers_.clear();
  // Containers are closed before the application that holds them.
  if (app_ != nullptr) SKF_CALL(SKF_CloseApplication, app_);
  app_ = nullptr;
  device_ = nullptr;
  rsaKeys_.clear();
  sm2Keys_.clear();
}

}  // namespace halvex
