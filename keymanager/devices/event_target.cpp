#include "devices/event_target.h"

namespace tessmoor {

void QueueEventTarget::Post(uint32_t message, uintptr_t argument, const DeviceEventInfo& info) noexcept {
  try {
    {
      std::lock_guard lock(m_lock);
      m_events.push_back(Posted{message, argument, info});
    }
    m_arrived.notify_all();
  } catch (...) {
    // Out of memory: the event is lost, as a full message queue loses it.
  }
}

bool QueueEventTarget::WaitFor(size_t count, std::chrono::milliseconds bound) {
  std::unique_lock lock(m_lock);
  return m_arrived.wait_for(lock, bound, [&] { return m_events.size() >= count; });
}

std::vector<QueueEventTarget::Posted> QueueEventTarget::Events() const {
  std::lock_guard lock(m_lock);
  return {m_events.begin(), m_events.end()};
}

size_t QueueEventTarget::Count() const {
  std::lock_guard lock(m_lock);
  return m_events.size();
}

}  // namespace tessmoor
