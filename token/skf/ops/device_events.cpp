// Presence of a token and the wait for insertion or removal.
//
// A wait lists the token readers, then lists them again every 500 ms and
// compares each list with the one before by its names: the first name that
// is new (inserted) or gone (removed) is reported. A cancel ends every wait
// that runs at that moment; a cancel that comes while no wait runs is kept
// and ends the next wait at once, so a cancel issued just before a wait
// starts is never lost. The cancel and the end of a wait are decided under
// one lock: a cancel that comes before a wait has returned its event wins
// over the event (the wait reports the cancel), one that comes after is
// kept for the next wait.
#include "device_ops.h"

#include "caller_buffer.h"
#include "kiv_globals.h"
#include "kiv_log.h"
#include "skf/skf_results.h"
#include "transport.h"
#include "velk/immortal.h"

#include <memory>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The fuzz build polls its scripted readers without the pause.
#ifndef PEMBERX_EVENT_POLL_MS
#define PEMBERX_EVENT_POLL_MS 500
#endif
constexpr auto kPollInterval = std::chrono::milliseconds(PEMBERX_EVENT_POLL_MS);

// The token readers listed now, as names.
std::vector<std::string> ListTokenReaders() {
  std::array<char, pemberx::kReaderListSize> list{};
  std::uint32_t size = 0;
  pemberx::COS_EnumDev(list, size);
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t length = ::strnlen(list.data() + pos, size - pos);
    if (length == 0) break;
    names.emplace_back(list.data() + pos, length);
    pos += length + 1;
  }
  return names;
}

// The first name of `from` that `in` does not hold.
const std::string* FirstMissing(const std::vector<std::string>& from,
                                const std::vector<std::string>& in) {
  for (const std::string& name : from) {
    if (std::find(in.begin(), in.end(), name) == in.end()) return &name;
  }
  return nullptr;
}

// The process's waits and cancels.
class DevEventWaits {
 public:
  // A wait begins: false when a kept cancel ends it at once (and is used up).
  bool Begin(std::uint64_t& generation) {
    std::lock_guard lock(mutex_);
    if (pendingCancel_) {
      pendingCancel_ = false;
      return false;
    }
    ++running_;
    g_bWaitForDevEvent.store(1);
    generation = generation_;
    return true;
  }
  // Sleeps up to `interval`; false when a cancel came since the wait began.
  bool Sleep(std::uint64_t generation, std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, interval, [&] { return generation_ != generation; });
  }
  // The wait ends: false when it was cancelled (then that is its result).
  bool End(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) g_bWaitForDevEvent.store(0);
    return generation_ == generation;
  }
  void Cancel() {
    std::lock_guard lock(mutex_);
    g_bWaitForDevEvent.store(0);
    if (running_ == 0) {
      pendingCancel_ = true;
      return;
    }
    ++generation_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  int running_ = 0;
  bool pendingCancel_ = false;
};

// Never destroyed: exit handlers registered before the library was loaded
// may still call it after the static destructors ran.
DevEventWaits& Waits() {
  static velk::Immortal<DevEventWaits> waits;
  return waits.value;
}
// Freed when the library is unloaded, and at exit only after every exit
// handler has run (destructor functions come last).
__attribute__((destructor)) void FreeWaits() { std::destroy_at(&Waits()); }

}  // namespace

std::uint32_t Kiv_GetDevState(const char* szDevName, std::uint32_t* pulDevState) {
  KIV_LOG_DEBUG("Kiv_GetDevState begin.", 0);
  if (szDevName == nullptr || pulDevState == nullptr) {
    KIV_LOG_ERROR("Kiv_GetDevState. szDevName == NULL || pulDevState == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  const std::string_view wanted(szDevName);
  const std::vector<std::string> names = ListTokenReaders();
  const bool present = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::string_view(name) == wanted;
  });
  *pulDevState = present ? 1u : 0u;
  KIV_LOG_DEBUG("Kiv_GetDevState end.", *pulDevState);
  return SAR_OK;
}

std::uint32_t Kiv_WaitForDevEvent(char* szDevName, std::uint32_t* pulDevNameLen,
                                  std::uint32_t* pulEvent) {
  KIV_LOG_DEBUG("Kiv_WaitForDevEvent begin.", 0);
  if (szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr) {
    KIV_LOG_ERROR("Kiv_WaitForDevEvent. szDevName, pulDevNameLen or pulEvent == NULL", 0);
    return SAR_INVALIDPARAMERR;
  }
  DevEventWaits& waits = Waits();
  std::uint64_t generation = 0;
  if (!waits.Begin(generation)) {
    KIV_LOG_DEBUG("Kiv_WaitForDevEvent SAR_CANCEL_WAIT_ERR", 0);
    return SAR_CANCEL_WAIT_ERR;
  }
  std::vector<std::string> before = ListTokenReaders();
  KIV_LOG_DEBUG("Kiv_WaitForDevEvent readers", static_cast<std::uint32_t>(before.size()));
  std::string name;
  std::uint32_t event = 0;
  while (event == 0 && waits.Sleep(generation, kPollInterval)) {
    std::vector<std::string> now = ListTokenReaders();
    if (const std::string* inserted = FirstMissing(now, before)) {
      name = *inserted;
      event = 1;
    } else if (const std::string* removed = FirstMissing(before, now)) {
      name = *removed;
      event = 2;
    }
    before = std::move(now);
  }
  if (!waits.End(generation)) {
    KIV_LOG_DEBUG("Kiv_WaitForDevEvent SAR_CANCEL_WAIT_ERR", 0);
    return SAR_CANCEL_WAIT_ERR;
  }
  // A one-name multi-string: the name, its NUL and the list's closing NUL.
  name.push_back('\0');
  name.push_back('\0');
  if (const std::uint32_t rv =
          pemberx::HandOut(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
                           reinterpret_cast<std::uint8_t*>(szDevName), pulDevNameLen,
                           "Kiv_WaitForDevEvent.");
      rv != SAR_OK) {
    return rv;
  }
  name.resize(name.size() - 2);
  *pulEvent = event;
  KIV_LOG_DEBUG(name, event);
  KIV_LOG_DEBUG("Kiv_WaitForDevEvent end.", event);
  return SAR_OK;
}

std::uint32_t Kiv_CancelWaitForDevEvent() {
  KIV_LOG_DEBUG("Kiv_CancelWaitForDevEvent begin.", 0);
  Waits().Cancel();
  KIV_LOG_DEBUG("Kiv_CancelWaitForDevEvent end.", 0);
  return SAR_OK;
}
