// A tray that records what it is asked to show, for tests; its menu
// commands and clicks are sent by the test.
#ifndef TESSMOOR_APP_TRAY_RECORDING_TRAY_H
#define TESSMOOR_APP_TRAY_RECORDING_TRAY_H

#include "app/tray/tray.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace tessmoor::app {

class RecordingTray : public Tray {
 public:
  struct Event {
    enum class Kind { Add, Balloon, Remove } kind;
    std::u16string text;
    std::u16string title;
    bool operator==(const Event&) const = default;
  };

  explicit RecordingTray(TrayHandlers handlers = {}) : handlers_(std::move(handlers)) {}

  bool Add(std::u16string_view tip) override {
    Record({Event::Kind::Add, std::u16string(tip), {}});
    return true;
  }
  void Balloon(std::u16string_view text, std::u16string_view title) override {
    Record({Event::Kind::Balloon, std::u16string(text), std::u16string(title)});
  }
  void Remove() override { Record({Event::Kind::Remove, {}, {}}); }

  std::vector<Event> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until count events were recorded (a balloon from another thread).
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
  }

  void Click() const {
    if (handlers_.activated) handlers_.activated();
  }
  void Choose(uint32_t command) const {
    if (handlers_.command) handlers_.command(command);
  }

 private:
  void Record(Event event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }

  TrayHandlers handlers_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace tessmoor::app

#endif
