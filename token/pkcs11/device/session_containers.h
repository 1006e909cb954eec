// What one session keeps open on a USB token between calls: the
// application, the containers its operations opened and the public keys
// read from them. Everything is closed when the session ends, its login
// ends, its token goes or the library is finalised.
#pragma once

#include "key_records.h"
#include "skf/skf.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace halvex {

class SessionContainers {
 public:
  SessionContainers() = default;
  ~SessionContainers() { close(); }
  SessionContainers(const SessionContainers&) = delete;
  SessionContainers& operator=(const SessionContainers&) = delete;
  SessionContainers(SessionContainers&& other) noexcept { *this = std::move(other); }
  SessionContainers& operator=(SessionContainers&& other) noexcept;

  // The container `name` of the token's application, opened on first use
  // (never created). SKF results: SAR_CONTAINER_ERR when there is none.
  uint32_t open(DEVHANDLE device, const std::string& name, HCONTAINER* container);
  // The token's application "VELK_APP", opened on first use.
  uint32_t application(DEVHANDLE device, HAPPLICATION* app);
  // The public key of the container's signing or exchange pair, read from
  // the card once.
  uint32_t rsaPublicKey(DEVHANDLE device, const std::string& name, bool signing, RsaPublicKey* key);
  uint32_t sm2PublicKey(DEVHANDLE device, const std::string& name, bool signing, Sm2PublicKey* key);
  // Closes the container `name` and forgets its keys: it failed an
  // operation, or its keys were replaced.
  void forget(const std::string& name);
  // Closes every container and the application.
  void close();
  bool empty() const { return app_ == nullptr && containers_.empty(); }

 private:
  using KeyName = std::pair<std::string, bool>;
  DEVHANDLE device_ = nullptr;
  HAPPLICATION app_ = nullptr;
  std::map<std::string, HCONTAINER> containers_;
  std::map<KeyName, RsaPublicKey> rsaKeys_;
  std::map<KeyName, Sm2PublicKey> sm2Keys_;
};

}  // namespace halvex
