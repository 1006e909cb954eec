// Page connections handed over on the user's socket.
#include "app/bridge/handoff_receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <QPointer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include "foundation/support/trace.h"
#include "handoff/handoff_message.h"

namespace tessmoor::bridge {

namespace {

constexpr const char* kTag = "PageBridge";
// The hand-off program sends at once; a sender silent this long is closed.
constexpr int kSenderTimeoutMs = 10000;
// Senders waiting at once; more are closed (only the account and root can
// reach the socket, so this only bounds a runaway).
constexpr size_t kMaxSenders = 64;
// How long the listener rests when the process has no descriptor left.
constexpr int kRestMs = 1000;

}  // namespace

// A notifier may be the one whose signal runs when its sender goes: it is
// disabled at once and destroyed from the loop (or with the context).
struct HandOffReceiver::Sender {
  velk::UniqueFd fd;
  QPointer<QSocketNotifier> notifier;
  ~Sender() {
    if (notifier) {
      notifier->setEnabled(false);
      notifier->deleteLater();
    }
  }
};

HandOffReceiver::HandOffReceiver(int listenFd, uid_t account, QObject* context, Deliver deliver,
                                 std::function<void()> settled)
    : listener_(listenFd),
      account_(account),
      context_(context),
      deliver_(std::move(deliver)),
      settled_(std::move(settled)) {
  // Accepted until none is left, never waiting for the next.
  fcntl(listener_.get(), F_SETFL, fcntl(listener_.get(), F_GETFL) | O_NONBLOCK);
  notifier_ = std::make_unique<QSocketNotifier>(listener_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, context_, [this] { OnListener(); });
}

HandOffReceiver::~HandOffReceiver() {
  senders_.clear();
  notifier_.reset();
}

bool HandOffReceiver::waiting() const {
  pollfd listener{listener_.get(), POLLIN, 0};
  return poll(&listener, 1, 0) > 0 && (listener.revents & POLLIN) != 0;
}

void HandOffReceiver::OnListener() {
  // Senders refused here leave nothing to wait for.
  const auto settle = qScopeGuard([this] { settled_(); });
  for (;;) {
    velk::UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd && (errno == EMFILE || errno == ENFILE)) {
      // Out of descriptors: the waiting sender stays queued, and the
      // listener rests a while rather than waking the loop at once again.
      KM_TRACE_ERROR(kTag, "Hand-off socket: no descriptor left for a sender; trying again in %d ms", kRestMs);
      notifier_->setEnabled(false);
      QTimer::singleShot(kRestMs, context_, [this] { notifier_->setEnabled(true); });
      return;
    }
    if (!fd) return;  // EAGAIN: all taken
    ucred sender{};
    socklen_t length = sizeof sender;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &sender, &length) != 0 ||
        (sender.uid != account_ && sender.uid != 0)) {
      KM_TRACE_ERROR(kTag, "Hand-off socket: a sender of uid %u refused", static_cast<unsigned>(sender.uid));
      continue;
    }
    if (senders_.size() >= kMaxSenders) {
      KM_TRACE_ERROR(kTag, "Hand-off socket: %zu senders wait already; one more refused", senders_.size());
      continue;
    }
    const uint64_t id = nextId_++;
    auto entry = std::make_unique<Sender>();
    entry->fd = std::move(fd);
    entry->notifier = new QSocketNotifier(entry->fd.get(), QSocketNotifier::Read, context_);
    QObject::connect(entry->notifier, &QSocketNotifier::activated, context_, [this, id] { OnSender(id); });
    senders_.emplace(id, std::move(entry));
    QTimer::singleShot(kSenderTimeoutMs, context_, [this, id] {
      if (senders_.contains(id)) {
        KM_TRACE_ERROR(kTag, "Hand-off socket: a sender sent nothing in %d ms", kSenderTimeoutMs);
        Drop(id);
      }
    });
    // What came with the connection is read now.
    OnSender(id);
  }
}

void HandOffReceiver::OnSender(uint64_t id) {
  const auto it = senders_.find(id);
  if (it == senders_.end()) return;
  handoff::HandOff handOff;
  switch (handoff::ReceiveHandOff(it->second->fd.get(), handOff)) {
    case handoff::HandOffResult::Waiting:
      return;
    case handoff::HandOffResult::Closed:
      break;
    case handoff::HandOffResult::Malformed:
      KM_TRACE_ERROR(kTag, "Hand-off socket: a message that is not one hand-off refused");
      break;
    case handoff::HandOffResult::Received:
      if (handOff.account != account_) {
        KM_TRACE_ERROR(kTag, "Hand-off socket: a connection of uid %u refused; this program is uid %u",
                       static_cast<unsigned>(handOff.account), static_cast<unsigned>(account_));
      } else {
        deliver_(std::move(handOff.connection));
      }
      break;
  }
  Drop(id);
}

void HandOffReceiver::Drop(uint64_t id) {
  senders_.erase(id);
  settled_();
}

}  // namespace tessmoor::bridge
