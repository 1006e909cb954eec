#include "app/script/device_handles.h"

#include "app/script/pin_prompt.h"

#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>

namespace tessmoor::script {

namespace {

struct Entry {
  PageSession session = 0;
  std::weak_ptr<CDevice> device;
};

struct Table {
  std::mutex mutex;
  std::unordered_map<uint32_t, Entry> entries;
  std::unordered_set<uint32_t> used;  // every handle ever issued
  std::mt19937 random{std::random_device{}()};

  // Entries of devices that are gone are dropped as they are met, so the
  // table stays as small as the devices pages still reach.
  void DropGone() {
    std::erase_if(entries, [](const auto& e) {
      const std::shared_ptr<CDevice> d = e.second.device.lock();
      return !d || d->IsReleased();
    });
  }
};

Table& TheTable() {
  static Table table;
  return table;
}

// Kept for the session; its end ends what the session left on the device.
struct SessionOnDevice {
  PageSession session = 0;
  std::weak_ptr<CDevice> device;
  SessionOnDevice(PageSession s, std::weak_ptr<CDevice> d) : session(s), device(std::move(d)) {}
  SessionOnDevice(const SessionOnDevice&) = delete;
  SessionOnDevice& operator=(const SessionOnDevice&) = delete;
  ~SessionOnDevice() {
    {
      // The session's handle of the device goes with it.
      Table& t = TheTable();
      std::lock_guard lock(t.mutex);
      std::erase_if(t.entries, [&](const auto& e) {
        return e.second.session == session && !e.second.device.owner_before(device) &&
               !device.owner_before(e.second.device);
      });
    }
    const std::shared_ptr<CDevice> d = device.lock();
    if (!d || d->IsReleased()) return;
    d->ClearAuthCodeKey(session);
    if (LoggedInFor(*d, session)) d->EndLogin();
  }
};

}  // namespace

uint32_t IssueDeviceHandle(PageSession session, const std::shared_ptr<CDevice>& device) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  t.DropGone();
  for (const auto& [handle, entry] : t.entries) {
    if (entry.session == session && entry.device.lock() == device) return handle;
  }
  uint32_t handle = 0;
  do {
    handle = static_cast<uint32_t>(t.random());
  } while (handle == 0 || t.used.contains(handle));
  t.used.insert(handle);
  t.entries.emplace(handle, Entry{session, device});
  KeepForSession(session, std::make_shared<SessionOnDevice>(session, device));
  return handle;
}

std::shared_ptr<CDevice> FindDeviceHandle(PageSession session, uint32_t handle) {
  Table& t = TheTable();
  std::lock_guard lock(t.mutex);
  const auto it = t.entries.find(handle);
  if (it == t.entries.end() || it->second.session != session) return nullptr;
  std::shared_ptr<CDevice> device = it->second.device.lock();
  if (!device || device->IsReleased()) return nullptr;
  return device;
}

}  // namespace tessmoor::script
