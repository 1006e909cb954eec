// The worker thread of the key manager: a std::jthread with a blocking
// message queue that runs the tasks one after another in the order their
// messages arrive. A device travels in its message as a shared owner, so
// it stays valid for the task however the device list changes meanwhile.
#ifndef TESSMOOR_APP_PROCESS_WORKER_H
#define TESSMOOR_APP_PROCESS_WORKER_H

#include "app/model/key_device.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tessmoor::app {

// Window and thread messages of the application.
enum : uint32_t {
  WM_KEYMGR_DEVICEEVENT = 0x501,
  WM_KEYMGR_TRAYNOTIFY = 0x502,
  WM_KEYMGR_CHECKUPDATE = 0x503,
  WM_KEYMGR_CHECKCERTVALID = 0x504,
  WM_KEYMGR_UPDATECOMPLETED = 0x505,
  WM_KEYMGR_QUITTHREAD = 0x506,
  WM_KEYMGR_SETTRUSTEDSITE = 0x507,
  WM_KEYMGR_POSTIE = 0x508,
  WM_KEYMGR_STARTUPMESSAGE = 0x509,
};

// What the worker's messages run.
class WorkerTasks {
 public:
  virtual ~WorkerTasks() = default;
  virtual void OnCheckUpdate() = 0;
  virtual void OnCheckCertValid(const std::shared_ptr<KeyDevice>& device) = 0;
  virtual void OnUpdateCompleted() = 0;
  virtual void OnSetTrustedsite() = 0;
  virtual void OnSendStartupMessage() = 0;
};

class Worker {
 public:
  explicit Worker(WorkerTasks& tasks) : tasks_(tasks) {}
  // Ends the thread (as Stop) when it still runs.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts the thread; its queue exists once this returns.
  void Start();
  // False when the thread is not running (the message is dropped).
  bool Post(uint32_t message, std::shared_ptr<KeyDevice> device = nullptr);
  // Posts WM_KEYMGR_QUITTHREAD after what is queued and waits for the end.
  void Stop();
  bool running() const;

 private:
  struct Message {
    uint32_t id;
    std::shared_ptr<KeyDevice> device;
  };
  void Run();

  WorkerTasks& tasks_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Message> queue_;
  bool accepting_ = false;
  std::jthread thread_;
};

}  // namespace tessmoor::app

#endif
