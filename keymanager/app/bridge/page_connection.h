/* A page's WebSocket connection once its upgrade has been answered: frames
 * read as they arrive, text messages handed over whole, frames sent.
 *
 * What a page makes the program hold is taken from the program's bound on
 * page data (share_ledger.h), both ways:
 *   - the bytes of a text message as they arrive, before they are kept (a
 *     header alone takes none: its message's buffer is sized from it, but
 *     takes memory only as it is written); a message whose bytes do not fit
 *     is read on and dropped, and reported as refused with the id its start
 *     names;
 *   - what waits to be written to the page (answers, pongs, events it has
 *     not read yet). Past maxUnsentBytes the page is no longer read, so it
 *     makes no more answers (the kernel's buffers hold what it sends), and
 *     when it stays past them for stallMs it is closed (1008).
 * A message, or a frame, once begun must keep arriving: at least
 * kLeastProgress bytes every stallMs (unless what it sent waits to be read
 * here), else it is dropped with its charge and the connection closed
 * (1008). Binary messages are read without being kept. A message above the
 * size cap closes the connection (1009), a malformed frame too (1002), a
 * text that is not UTF-8 (1007); a close frame as RFC 6455 has it (no code,
 * or a code allowed on the wire with a UTF-8 reason) is answered with its
 * code, any other closes with 1002 (1007 for the reason). A ping is
 * answered.
 *
 * However a connection closes (the page's close, or this side's), the same
 * goes at once: the message being read and its charge, and reading; the
 * close frame is sent and a page that does not take it within closeGraceMs
 * is cut off.
 *
 * One read takes at most kTurnBytes or kTurnFrames; the rest is read on the
 * loop's next turn, so no connection's burst keeps the loop from the
 * others. */
#ifndef TESSMOOR_APP_BRIDGE_PAGE_CONNECTION_H
#define TESSMOOR_APP_BRIDGE_PAGE_CONNECTION_H

#include <QByteArray>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app/bridge/share_ledger.h"

class QTcpSocket;
class QTimer;

namespace tessmoor::bridge {

// Close codes sent.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseInvalidText = 1007;
inline constexpr int kClosePolicy = 1008;
inline constexpr int kCloseTooBig = 1009;

// What a page connection may hold and how long it may take.
struct PageLimits {
  qint64 maxMessageBytes = 192ll * 1024 * 1024;
  qint64 maxUnsentBytes = 1024 * 1024;
  int stallMs = 10000;
  int closeGraceMs = 5000;
};

// Whether a close code may be sent in a close frame (RFC 6455 7.4).
bool CloseCodeAllowed(int code);

// The Sec-WebSocket-Accept answer to a Sec-WebSocket-Key.
QByteArray WebSocketAccept(std::string_view key);

// The id a request's text starts with ({"id": n, ...}), as pages send it;
// null when its start names none.
QJsonValue RequestIdAtStart(std::string_view text);

class PageConnection {
 public:
  struct Handlers {
    // A whole text message, valid UTF-8, with the charge holding its bytes.
    std::function<void(QByteArray message, ShareLedger::Charge bytes)> text;
    // A text message whose bytes did not fit, dropped.
    std::function<void(const QJsonValue& id)> refused;
    // A binary message, dropped.
    std::function<void()> binary;
    // The connection is gone.
    std::function<void()> closed;
  };

  // Reads socket, whose request head has been taken; messageBytes is
  // charged under key for messages being received, unsentBytes for what
  // waits to be written (the bridge gives the same ledger for both).
  PageConnection(QTcpSocket* socket, ShareLedger& messageBytes, ShareLedger& unsentBytes, ShareKey key,
                 PageLimits limits, Handlers handlers);
  ~PageConnection();
  PageConnection(const PageConnection&) = delete;
  PageConnection& operator=(const PageConnection&) = delete;

  // Reads what has arrived already (handlers may run).
  void Start();
  void SendText(const QByteArray& utf8);
  // Sends a close frame and ends the connection; nothing is read after.
  void Close(int code, std::string_view reason);
  // A message or a frame has begun and not ended yet.
  bool receiving() const { return inMessage_ || inPayload_ || have_ > 0; }
  bool open() const;

  // Read at most in one turn of the loop.
  static constexpr qint64 kTurnBytes = 64 * 1024;
  static constexpr int kTurnFrames = 64;
  // What a message in flight must bring every stallMs.
  static constexpr qint64 kLeastProgress = 64 * 1024;

 private:
  void OnReadable();
  bool OnHeader();
  bool KeepPayload(qint64 n);
  void OnFrameEnd();
  void OnMessageEnd();
  void OnPageClose();
  void OnStallCheck();
  // Reading ends, and what is held for the message being read goes: the
  // part of every close, and of a socket that went away.
  void StopReading();
  // What every close does, once its close frame has been sent.
  void Shut();
  void SendFrame(int opcode, const QByteArray& payload);
  // The charge of what waits to be written, and reading paused or resumed.
  void OnUnsentChanged();
  void NextTurn();
  void WatchStalls();
  bool WaitingToBeRead() const;

  QPointer<QTcpSocket> socket_;
  ShareLedger& ledger_;
  ShareKey key_;
  PageLimits limits_;
  Handlers handlers_;
  std::unique_ptr<QObject> context_;  // receives the socket's signals while this lives
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool closing_ = false;
  bool turnPosted_ = false;
  ShareLedger::Charge unsent_;
  bool paused_ = false;  // not read: too much waits to be written
  QTimer* stallCheck_ = nullptr;  // owned by context_
  qint64 progress_ = 0;  // bytes read since the last check

  // The frame being read: its header, then its payload.
  std::array<uint8_t, 14> header_{};
  size_t have_ = 0;  // header bytes read
  bool inPayload_ = false;
  bool fin_ = false;
  int opcode_ = 0;
  std::array<uint8_t, 4> mask_{};
  uint64_t remaining_ = 0;
  uint64_t maskAt_ = 0;
  QByteArray control_;

  // The message being read.
  bool inMessage_ = false;
  bool text_ = false;
  bool dropping_ = false;  // read on without keeping
  qint64 messageBytes_ = 0;
  QByteArray message_;
  QByteArray start_;  // the first bytes of a message dropped, for its id
  ShareLedger::Charge charge_;
};

}  // namespace tessmoor::bridge

#endif
