// Which devices' hash contexts this process's operations hold.
#include "sm3_hash.h"

#include "library_context.h"
#include "velk/immortal.h"

#include <memory>

#include <algorithm>
#include <mutex>
#include <vector>

namespace halvex {
namespace {

struct HeldContexts {
  std::mutex mutex;
  std::vector<DEVHANDLE> devices;
};
HeldContexts& held() {
  static velk::Immortal<HeldContexts> h;
  return h.value;
}
// Freed when the library is unloaded, and at exit only after every exit
// handler has run (destructor functions come last).
__attribute__((destructor)) void freeHeld() { std::destroy_at(&held()); }

}  // namespace

bool Sm3Hash::takeCard(DEVHANDLE device) {
  reset();
  HeldContexts& h = held();
  std::lock_guard lock(h.mutex);
  if (std::find(h.devices.begin(), h.devices.end(), device) != h.devices.end()) return false;
  h.devices.push_back(device);
  device_ = device;
  return true;
}

bool Sm3Hash::startOnHost() {
  reset();
  host_.reset(EVP_MD_CTX_new());
  const MdPtr sm3 = fetchDigest("SM3");
  if (host_ && sm3 && EVP_DigestInit_ex(host_.get(), sm3.get(), nullptr) == 1) return true;
  host_.reset();
  return false;
}

void Sm3Hash::reset() {
  card_.reset();
  host_.reset();
  if (device_ == nullptr) return;
  HeldContexts& h = held();
  std::lock_guard lock(h.mutex);
  std::erase(h.devices, device_);
  device_ = nullptr;
}

}  // namespace halvex
