/* The count of a module's live scripting objects. Every object holds one
 * count for its life; when the last one goes the module's "no objects"
 * handler runs (a local server then ends). Objects live on one thread (the
 * main loop), so the count takes no lock. */
#ifndef VELK_AUTOMATION_OBJECT_COUNT_H
#define VELK_AUTOMATION_OBJECT_COUNT_H

#include <cstddef>
#include <functional>
#include <utility>

namespace velk {

class ObjectCount {
 public:
  explicit ObjectCount(std::function<void()> onLastRelease = {}) : onLast_(std::move(onLastRelease)) {}
  ObjectCount(const ObjectCount&) = delete;
  ObjectCount& operator=(const ObjectCount&) = delete;

  void Lock() { ++count_; }
  void Unlock() {
    if (count_ == 0) return;
    if (--count_ == 0 && onLast_) onLast_();
  }
  size_t count() const { return count_; }

 private:
  std::function<void()> onLast_;
  size_t count_ = 0;
};

// One count held for the holder's life, as an object holds it.
class ObjectHold {
 public:
  explicit ObjectHold(ObjectCount& count) : count_(count) { count_.Lock(); }
  ~ObjectHold() { count_.Unlock(); }
  ObjectHold(const ObjectHold&) = delete;
  ObjectHold& operator=(const ObjectHold&) = delete;

 private:
  ObjectCount& count_;
};

}  // namespace velk

#endif
