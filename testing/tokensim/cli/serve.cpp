/*
 * Serves a token file to vpcd. It loads the card once, then loops: connect to vpcd, answer its
 * messages and save the card, until a stop signal or a failure ends the loop. The StopSignals
 * descriptor is passed to every wait, so SIGTERM or SIGINT ends a connect attempt, a retry pause
 * or a blocked read. When vpcd drops the link, the card is reset and saved, and connecting starts
 * again with a fresh 10 second window.
 */
#include "serve.h"

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "card.h"
#include "stop_signals.h"
#include "vpcd_card.h"
#include "vpcd_link.h"

namespace tokensim::cli {
namespace {

// pcscd may still be starting (or restarting) when we try to reach vpcd.
constexpr auto kConnectWindow = std::chrono::seconds(10);
// Used as the timeout of stopPending, so the pause between attempts also watches for a stop.
constexpr int kRetryPauseMs = 100;

enum class End { stopped, failed, disconnected };

// Result of connectWithRetry: a link, or none, with stopped telling a stop request (exit 0) from
// giving up (exit 1).
struct Connected {
  std::optional<VpcdLink> link;
  bool stopped = false;  // no link because a stop was asked for
};

bool saveCard(const Card& card, const std::filesystem::path& file) {
  if (card.save(file)) return true;
  std::fprintf(stderr, "tokensim: cannot save %s\n", file.c_str());
  return false;
}

// True only when the signal descriptor turns readable within timeoutMs; a poll error or
// interruption counts as no stop.
bool stopPending(int stopFd, int timeoutMs) {
  pollfd fd{stopFd, POLLIN, 0};
  return poll(&fd, 1, timeoutMs) > 0;
}

Connected connectWithRetry(const ServeOptions& options, int stopFd) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectWindow;
  std::string error;
  for (;;) {
    bool stopped = false;
    if (auto link = VpcdLink::connect(options.host, options.port, stopFd, &error, &stopped)) {
      return {std::move(link), false};
    }
    // A stop ends retrying at once, even before the deadline.
    if (stopped || stopPending(stopFd, kRetryPauseMs)) return {std::nullopt, true};
    // Checked only after a failed attempt, so the last attempt can run past the window by its own
    // duration.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "tokensim: cannot reach vpcd at %s:%u: %s\n", options.host.c_str(),
                   unsigned{options.port}, error.c_str());
      return {std::nullopt, false};
    }
  }
}

End answerUntilClosed(VpcdLink& link, Card& card, const std::filesystem::path& file, int stopFd) {
  std::vector<std::uint8_t> message;
  for (;;) {
    // The same buffer is reused; receive resizes it to each frame's length.
    switch (link.receive(stopFd, message)) {
      case VpcdLink::Wait::message:
        break;
      case VpcdLink::Wait::stopped:
        return End::stopped;
      case VpcdLink::Wait::closed:
      case VpcdLink::Wait::failed:
        return End::disconnected;
    }
    const VpcdOutcome outcome = answerVpcd(card, message);
    // Saved before answering, so whatever the client saw is on disk.
    if (outcome.stateTouched && !saveCard(card, file)) return End::failed;
    // A failed send is treated like a lost connection: serve resets the card and reconnects
    // instead of exiting.
    if (outcome.answer && !link.send(*outcome.answer)) return End::disconnected;
  }
}

}  // namespace

int serve(const ServeOptions& options) {
  StopSignals stop;
  if (!stop.valid()) {
    std::perror("tokensim: signalfd");
    return 1;
  }
  std::string error;
  std::optional<Card> card = Card::load(options.file, &error);
  if (!card) {
    std::fprintf(stderr, "tokensim: cannot read %s: %s\n", options.file.c_str(), error.c_str());
    return 1;
  }
  for (;;) {
    Connected connected = connectWithRetry(options, stop.fd());
    // No link means a stop request (exit 0) or no vpcd within the window (exit 1).
    if (!connected.link) return connected.stopped ? 0 : 1;
    std::fprintf(stderr, "tokensim: serving %s to vpcd at %s:%u\n", options.file.c_str(),
                 options.host.c_str(), unsigned{options.port});
    switch (answerUntilClosed(*connected.link, *card, options.file, stop.fd())) {
      case End::stopped:
        return 0;
      case End::failed:
        return 1;
      // The reset is saved before reconnecting, so the file never keeps the state of a card that
      // lost its reader.
      case End::disconnected:
        // Losing the reader is losing power.
        card->reset();
        if (!saveCard(*card, options.file)) return 1;
        std::fprintf(stderr, "tokensim: vpcd closed the connection; reconnecting\n");
        break;
    }
  }
}

}  // namespace tokensim::cli
