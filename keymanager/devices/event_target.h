// Receivers of device events. The manager posts every event to each
// registered receiver as its own copy of the record; a post never blocks
// the poster beyond taking the receiver's own short lock.
#ifndef TESSMOOR_DEVICES_EVENT_TARGET_H
#define TESSMOOR_DEVICES_EVENT_TARGET_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tessmoor {

// The window message that carries a device event.
inline constexpr uint32_t WM_KEYMGR_DEVICEEVENT = 0x501;

enum : uint32_t {
  DEVICE_EVENT_LIST_UPDATED = 3,  // after DEVICE_EVENT_INSERTED (1) and DEVICE_EVENT_REMOVED (2)
};

struct DeviceEventInfo {
  uint32_t eventType = 0;    // 1 inserted, 2 removed, 3 device list updated
  uint32_t deviceIndex = 0;  // position in the device list; 0 for type 3
  char label[128] = {};      // zero-filled; empty for type 3
};

class IDeviceEventTarget {
 public:
  virtual ~IDeviceEventTarget() = default;
  // Thread-safe and non-blocking: the receiver keeps `info` (a copy) and
  // handles it later on its own thread.
  virtual void Post(uint32_t message, uintptr_t argument, const DeviceEventInfo& info) noexcept = 0;
};

// A receiver that queues what it is posted, for tests and simple consumers.
class QueueEventTarget : public IDeviceEventTarget {
 public:
  struct Posted {
    uint32_t message = 0;
    uintptr_t argument = 0;
    DeviceEventInfo info;
  };

  void Post(uint32_t message, uintptr_t argument, const DeviceEventInfo& info) noexcept override;

  // Waits until at least `count` posts arrived or `bound` passed; whether
  // they arrived.
  bool WaitFor(size_t count, std::chrono::milliseconds bound);
  std::vector<Posted> Events() const;
  size_t Count() const;

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_arrived;
  std::deque<Posted> m_events;
};

}  // namespace tessmoor

#endif
