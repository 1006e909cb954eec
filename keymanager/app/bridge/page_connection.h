/* A page's WebSocket connection once its upgrade has been answered: frames
 * read as they arrive, text messages handed over whole, frames sent.
 *
 * The bytes of a text message are taken from the program's bound on page
 * data (share_ledger.h) as each frame's header announces them, before any of
 * them is kept; a message whose bytes do not fit is read on and dropped, and
 * reported as refused with the id its start names. So what pages send is
 * held only within that bound, however many connections send at once.
 * Binary messages are read without being kept. A message above the size cap
 * closes the connection (1009), a malformed frame too (1002), a text that is
 * not UTF-8 (1007). A ping is answered; a close is answered and ends it. */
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

namespace tessmoor::bridge {

// Close codes sent.
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseInvalidText = 1007;
inline constexpr int kCloseTooBig = 1009;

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

  // Reads socket, whose request head has been taken; bytes is charged
  // under key for messages being received.
  PageConnection(QTcpSocket* socket, ShareLedger& bytes, ShareKey key, qint64 maxMessageBytes, Handlers handlers);
  ~PageConnection();
  PageConnection(const PageConnection&) = delete;
  PageConnection& operator=(const PageConnection&) = delete;

  // Reads what has arrived already (handlers may run).
  void Start();
  void SendText(const QByteArray& utf8);
  // Sends a close frame and ends the connection; nothing is read after.
  void Close(int code, std::string_view reason);
  // A message has begun and not ended yet.
  bool receiving() const { return inMessage_ || have_ > 0; }
  bool open() const;

 private:
  void OnReadable();
  bool OnHeader();
  void OnFrameEnd();
  void OnMessageEnd();
  void SendFrame(int opcode, const QByteArray& payload);

  QPointer<QTcpSocket> socket_;
  ShareLedger& ledger_;
  ShareKey key_;
  qint64 maxMessageBytes_;
  Handlers handlers_;
  std::unique_ptr<QObject> context_;  // receives the socket's signals while this lives
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool closing_ = false;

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
