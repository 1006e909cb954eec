/*
 * One thread takes messages from a mutex-guarded deque and runs the matching WorkerTasks method;
 * Post appends only while accepting_, and Stop queues the quit, stops accepting and joins.
 */
#include "app/process/worker.h"

#include "foundation/support/trace.h"

namespace tessmoor::app {

Worker::~Worker() { Stop(); }

void Worker::Start() {
  std::lock_guard lock(mutex_);
  // A second Start while the thread exists does nothing.
  if (thread_.joinable()) return;
  accepting_ = true;
  thread_ = std::jthread([this] { Run(); });
}

bool Worker::Post(uint32_t message, std::shared_ptr<KeyDevice> device) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    queue_.push_back({message, std::move(device)});
  }
  wake_.notify_one();
  return true;
}

void Worker::Stop() {
  // Posted while still accepting, so the quit lands behind everything queued; after an earlier
  // Stop this Post fails and no thread remains.
  Post(WM_KEYMGR_QUITTHREAD);
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    thread = std::move(thread_);
  }
  // Joined outside the lock, since Run needs the mutex to take messages.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

bool Worker::running() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

void Worker::Run() {
  static constexpr const char* kTag = "VELKThreadProc";
  KM_TRACE_BEGIN(kTag);
  for (;;) {
    Message message;
    {
      std::unique_lock lock(mutex_);
      // The predicate guards against spurious wakeups.
      wake_.wait(lock, [&] { return !queue_.empty(); });
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs without the lock, so Post never waits on it.
    switch (message.id) {
      case WM_KEYMGR_CHECKUPDATE:
        tasks_.OnCheckUpdate();
        break;
      case WM_KEYMGR_CHECKCERTVALID:
        tasks_.OnCheckCertValid(message.device);
        break;
      case WM_KEYMGR_UPDATECOMPLETED:
        tasks_.OnUpdateCompleted();
        break;
      case WM_KEYMGR_SETTRUSTEDSITE:
        tasks_.OnSetTrustedsite();
        break;
      case WM_KEYMGR_STARTUPMESSAGE:
        tasks_.OnSendStartupMessage();
        break;
      case WM_KEYMGR_QUITTHREAD:
        KM_TRACE_END(kTag);
        // Messages queued behind the quit are never run.
        return;
      default:
        // A message meant for someone else does not end the worker.
        KM_TRACE_ERROR(kTag, "Unknown thread message! uMsg=0x%x", message.id);
        break;
    }
  }
}

}  // namespace tessmoor::app
