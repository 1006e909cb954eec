/* The user's end of the hand-off (keymanager/handoff): on the listening
 * unix socket that the user's socket unit hands over, the system's
 * hand-off program connects once per page connection and sends it with its
 * account. Each sender is read without blocking the loop; what a sender
 * delivers goes to the bridge, which checks the page connection's owner
 * itself. Refused and logged: a sender that is neither this program's
 * account nor root, a message that is not one hand-off, a connection named
 * as another account's, and a sender that sends nothing in time. */
#ifndef TESSMOOR_APP_BRIDGE_HANDOFF_RECEIVER_H
#define TESSMOOR_APP_BRIDGE_HANDOFF_RECEIVER_H

#include <sys/types.h>

#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "velk/unique_fd.h"

class QSocketNotifier;

namespace tessmoor::bridge {

class HandOffReceiver {
 public:
  using Deliver = std::function<void(velk::UniqueFd connection)>;
  // Takes listenFd; its notifiers and timers live under context. settled
  // is called, from the loop, whenever senders have been dealt with
  // (delivered or refused), so that the owner may see whether any is left.
  HandOffReceiver(int listenFd, uid_t account, QObject* context, Deliver deliver, std::function<void()> settled);
  ~HandOffReceiver();
  HandOffReceiver(const HandOffReceiver&) = delete;
  HandOffReceiver& operator=(const HandOffReceiver&) = delete;

  // Senders accepted whose message has not come yet.
  size_t pending() const { return senders_.size(); }
  // Senders the kernel holds on the listener that were not accepted yet.
  bool waiting() const;

 private:
  struct Sender;
  void OnListener();
  void OnSender(uint64_t id);
  void Drop(uint64_t id);

  velk::UniqueFd listener_;
  uid_t account_;
  QObject* context_;
  Deliver deliver_;
  std::function<void()> settled_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::map<uint64_t, std::unique_ptr<Sender>> senders_;
  uint64_t nextId_ = 1;
};

}  // namespace tessmoor::bridge

#endif
