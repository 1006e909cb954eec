// A page's WebSocket frames, read and sent over its TCP connection.
#include "app/bridge/page_connection.h"

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QTcpSocket>
#include <QTimer>
#include <sys/ioctl.h>

#include <algorithm>
#include <charconv>

namespace tessmoor::bridge {

namespace {

constexpr int kContinuation = 0x0;
constexpr int kText = 0x1;
constexpr int kBinary = 0x2;
constexpr int kClose = 0x8;
constexpr int kPing = 0x9;
constexpr int kPong = 0xA;
constexpr size_t kMaxControlPayload = 125;
// Read at once from the socket's buffer, when dropping.
constexpr qint64 kChunk = 64 * 1024;
// Kept of a dropped message's start, for its id.
constexpr qsizetype kStartKept = 64;
// What the socket takes from the kernel ahead of the reader.
constexpr qint64 kReadAhead = 64 * 1024;

// A close frame's code as sent.
QByteArray CodeBytes(int code) {
  const char bytes[2] = {static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
  return QByteArray(bytes, 2);
}

size_t HeaderLength(const uint8_t* header) {
  const uint8_t length = header[1] & 0x7F;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((header[1] & 0x80) != 0 ? 4 : 0);
}

}  // namespace

QByteArray WebSocketAccept(std::string_view key) {
  QByteArray text(key.data(), static_cast<qsizetype>(key.size()));
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return QCryptographicHash::hash(text, QCryptographicHash::Sha1).toBase64();
}

QJsonValue RequestIdAtStart(std::string_view text) {
  size_t at = 0;
  auto skipSpace = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  };
  auto expect = [&](std::string_view what) {
    skipSpace();
    if (text.substr(at, what.size()) != what) return false;
    at += what.size();
    return true;
  };
  if (!expect("{") || !expect("\"id\"") || !expect(":")) return QJsonValue::Null;
  skipSpace();
  double id = 0;
  const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), id);
  if (error != std::errc() || end == text.data() + text.size()) return QJsonValue::Null;
  const char next = *end;
  if (next != ',' && next != '}' && next != ' ' && next != '\t' && next != '\r' && next != '\n') return QJsonValue::Null;
  return id;
}

bool CloseCodeAllowed(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

PageConnection::PageConnection(QTcpSocket* socket, ShareLedger& messageBytes, ShareLedger& unsentBytes,
                               ShareKey key, PageLimits limits, Handlers handlers)
    : socket_(socket),
      ledger_(messageBytes),
      key_(std::move(key)),
      limits_(limits),
      handlers_(std::move(handlers)),
      context_(std::make_unique<QObject>()),
      unsent_(unsentBytes.Open(key_)),
      stallCheck_(new QTimer(context_.get())),
      charge_(messageBytes.Open(key_)) {
  // The socket takes from the kernel only a little ahead of what is read:
  // what a page sends beyond it waits in the kernel.
  socket->setReadBufferSize(kReadAhead);
  stallCheck_->setInterval(limits_.stallMs);
  QObject::connect(stallCheck_, &QTimer::timeout, context_.get(), [this] { OnStallCheck(); });
  QObject::connect(socket, &QTcpSocket::readyRead, context_.get(), [this] { OnReadable(); });
  QObject::connect(socket, &QTcpSocket::bytesWritten, context_.get(), [this] { OnUnsentChanged(); });
  QObject::connect(socket, &QTcpSocket::disconnected, context_.get(), [this] {
    // Nothing more comes or goes: nothing is read or held for it any more.
    StopReading();
    unsent_.Release();
    const auto closed = handlers_.closed;  // the handler may end this connection
    closed();
  });
}

PageConnection::~PageConnection() { *alive_ = false; }

bool PageConnection::open() const { return socket_ && socket_->state() == QAbstractSocket::ConnectedState; }

void PageConnection::Start() { OnReadable(); }

void PageConnection::OnReadable() {
  const std::shared_ptr<bool> alive = alive_;
  qint64 budget = kTurnBytes;
  int frames = kTurnFrames;
  while (*alive && socket_ && !paused_ && socket_->bytesAvailable() > 0) {
    if (closing_) {
      socket_->skip(socket_->bytesAvailable());
      return;
    }
    if (budget <= 0 || frames <= 0) {
      // The rest on the loop's next turn, after the other connections.
      NextTurn();
      return;
    }
    if (!inPayload_) {
      // The header, up to its full length (known from its first two bytes).
      const bool begins = !receiving();
      const size_t wanted = have_ < 2 ? 2 : HeaderLength(header_.data());
      const qint64 got = socket_->read(reinterpret_cast<char*>(header_.data() + have_), static_cast<qint64>(wanted - have_));
      if (got <= 0) break;
      have_ += static_cast<size_t>(got);
      budget -= got;
      progress_ += got;
      if (begins) WatchStalls();
      if (have_ < 2 || have_ < HeaderLength(header_.data())) continue;
      --frames;
      if (!OnHeader()) return;
      if (remaining_ == 0) OnFrameEnd();
      continue;
    }
    // The payload: kept in the message (or the control frame), or read and
    // dropped.
    qint64 n = std::min({socket_->bytesAvailable(), static_cast<qint64>(remaining_), budget, kChunk});
    const bool control = (opcode_ & 0x8) != 0;
    if (!control && text_ && !dropping_ && !KeepPayload(n)) {
      // Over the bound: the rest is read and dropped, its start kept.
      dropping_ = true;
      start_ = message_.left(kStartKept);
      message_ = QByteArray();
      charge_.Release();
    }
    char scratch[kChunk];
    QByteArray* kept = control ? &control_ : text_ && !dropping_ ? &message_ : nullptr;
    const qsizetype old = kept != nullptr ? kept->size() : 0;
    char* into = scratch;
    if (kept != nullptr) {
      kept->resize(old + n);  // within the buffer sized from the headers
      into = kept->data() + old;
    }
    n = std::max<qint64>(socket_->read(into, n), 0);
    if (kept != nullptr) kept->resize(old + n);
    if (n == 0) break;
    budget -= n;
    progress_ += n;
    for (qint64 i = 0; i < n; ++i) into[i] = static_cast<char>(into[i] ^ mask_[(maskAt_ + static_cast<uint64_t>(i)) % 4]);
    maskAt_ += static_cast<uint64_t>(n);
    remaining_ -= static_cast<uint64_t>(n);
    if (!control && text_ && dropping_ && start_.size() < kStartKept) {
      start_.append(into, std::min<qsizetype>(n, kStartKept - start_.size()));
    }
    if (remaining_ == 0) OnFrameEnd();
  }
  if (!*alive || !socket_ || closing_ || paused_) return;
  // The socket takes from the kernel again once its buffer has room (it
  // stops when the buffer is full, and a read that empties it exactly does
  // not start it again).
  socket_->setReadBufferSize(0);
  socket_->setReadBufferSize(kReadAhead);
}

void PageConnection::NextTurn() {
  if (turnPosted_) return;
  turnPosted_ = true;
  QMetaObject::invokeMethod(context_.get(), [this] {
    turnPosted_ = false;
    OnReadable();
  }, Qt::QueuedConnection);
}

bool PageConnection::KeepPayload(qint64 n) {
  // Charged as the bytes come. The buffer was sized from the headers: its
  // pages take memory only once written, so what is held is what is
  // charged, without copies as it grows.
  return charge_.Grow(n);
}

bool PageConnection::OnHeader() {
  const uint8_t* h = header_.data();
  fin_ = (h[0] & 0x80) != 0;
  opcode_ = h[0] & 0x0F;
  const bool masked = (h[1] & 0x80) != 0;
  uint64_t length = h[1] & 0x7F;
  size_t at = 2;
  if (length == 126) {
    length = (static_cast<uint64_t>(h[2]) << 8) | h[3];
    at = 4;
  } else if (length == 127) {
    length = 0;
    for (size_t i = 2; i < 10; ++i) length = (length << 8) | h[i];
    at = 10;
  }
  // A page's frames are masked and use no extension bits.
  if ((h[0] & 0x70) != 0 || !masked) {
    Close(kCloseProtocolError, "malformed frame");
    return false;
  }
  std::copy_n(h + at, 4, mask_.begin());
  have_ = 0;
  inPayload_ = true;
  remaining_ = length;
  maskAt_ = 0;
  if ((opcode_ & 0x8) != 0) {
    if ((opcode_ != kClose && opcode_ != kPing && opcode_ != kPong) || !fin_ || length > kMaxControlPayload) {
      Close(kCloseProtocolError, "malformed control frame");
      return false;
    }
    control_.clear();
    return true;
  }
  if (opcode_ == kContinuation ? !inMessage_ : (opcode_ != kText && opcode_ != kBinary) || inMessage_) {
    Close(kCloseProtocolError, "frames out of order");
    return false;
  }
  if (opcode_ != kContinuation) {
    inMessage_ = true;
    text_ = opcode_ == kText;
    dropping_ = false;
    messageBytes_ = 0;
    start_.clear();
  }
  if (length > static_cast<uint64_t>(limits_.maxMessageBytes - messageBytes_)) {
    Close(kCloseTooBig, "message too big");
    return false;
  }
  messageBytes_ += static_cast<qint64>(length);
  if (text_ && !dropping_) message_.reserve(messageBytes_);
  return true;
}

void PageConnection::OnFrameEnd() {
  inPayload_ = false;
  if ((opcode_ & 0x8) == 0) {
    if (fin_) OnMessageEnd();
  } else if (opcode_ == kPing) {
    SendFrame(kPong, control_);
  } else if (opcode_ == kClose) {
    OnPageClose();
  }
  if (!receiving()) WatchStalls();
}

void PageConnection::OnPageClose() {
  // No code, or a code allowed on the wire with a UTF-8 reason, is answered
  // with its code; anything else is a fault of the page's.
  if (control_.size() == 1) {
    Close(kCloseProtocolError, "malformed close frame");
    return;
  }
  if (control_.size() >= 2) {
    const int code = (static_cast<uint8_t>(control_[0]) << 8) | static_cast<uint8_t>(control_[1]);
    if (!CloseCodeAllowed(code)) {
      Close(kCloseProtocolError, "close code not allowed");
      return;
    }
    if (!QByteArrayView(control_).sliced(2).isValidUtf8()) {
      Close(kCloseInvalidText, "close reason is not UTF-8");
      return;
    }
  }
  SendFrame(kClose, control_.size() >= 2 ? control_.left(2) : CodeBytes(kCloseNormal));
  Shut();
}

void PageConnection::OnMessageEnd() {
  inMessage_ = false;
  if (!text_) {
    const auto binary = handlers_.binary;
    binary();
    return;
  }
  if (dropping_) {
    dropping_ = false;
    const QJsonValue id = RequestIdAtStart(std::string_view(start_.constData(), static_cast<size_t>(start_.size())));
    start_.clear();
    const auto refused = handlers_.refused;
    refused(id);
    return;
  }
  if (!QByteArrayView(message_).isValidUtf8()) {
    Close(kCloseInvalidText, "text is not UTF-8");
    return;
  }
  QByteArray message = std::move(message_);
  message_ = QByteArray();
  ShareLedger::Charge charge = std::move(charge_);
  charge_ = ledger_.Open(key_);
  const auto text = handlers_.text;
  text(std::move(message), std::move(charge));
}

void PageConnection::SendText(const QByteArray& utf8) { SendFrame(kText, utf8); }

void PageConnection::Close(int code, std::string_view reason) {
  if (closing_) return;
  QByteArray payload = CodeBytes(code);
  payload.append(reason.data(), static_cast<qsizetype>(std::min<size_t>(reason.size(), kMaxControlPayload - 2)));
  SendFrame(kClose, payload);
  Shut();
}

void PageConnection::StopReading() {
  closing_ = true;
  stallCheck_->stop();
  // What is held for a message being read goes now.
  message_ = QByteArray();
  start_ = QByteArray();
  charge_.Release();
}

void PageConnection::Shut() {
  StopReading();
  if (!socket_) return;
  // Nothing reads the socket any more: what the page still sends is left
  // in the kernel, not gathered here, and a page that does not take its
  // close frame in time is cut off.
  socket_->setReadBufferSize(1);
  socket_->disconnectFromHost();
  if (socket_) {
    QTimer::singleShot(limits_.closeGraceMs, socket_.data(), [socket = socket_] {
      if (socket) socket->abort();
    });
  }
}

void PageConnection::SendFrame(int opcode, const QByteArray& payload) {
  if (!socket_ || closing_) return;
  QByteArray header;
  header.append(static_cast<char>(0x80 | opcode));
  const uint64_t length = static_cast<uint64_t>(payload.size());
  if (length < 126) {
    header.append(static_cast<char>(length));
  } else if (length < 65536) {
    header.append(static_cast<char>(126));
    header.append(static_cast<char>(length >> 8));
    header.append(static_cast<char>(length & 0xFF));
  } else {
    header.append(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) header.append(static_cast<char>((length >> shift) & 0xFF));
  }
  // The payload is handed over as it is: the socket keeps a large one
  // without a copy of its own, so an answer waiting for the page is held
  // once.
  socket_->write(header);
  socket_->write(payload);
  OnUnsentChanged();
}

void PageConnection::OnUnsentChanged() {
  if (!socket_) return;
  const qint64 unsent = socket_->bytesToWrite();
  unsent_.Hold(unsent);
  if (closing_) return;
  if (!paused_ && unsent > limits_.maxUnsentBytes) {
    // The page does not read its answers: it is read no more until it has
    // taken most of them, and closed if it does not within stallMs.
    paused_ = true;
    progress_ = 0;
    stallCheck_->start();
  } else if (paused_ && unsent <= limits_.maxUnsentBytes / 2) {
    paused_ = false;
    WatchStalls();
    NextTurn();
  }
}

void PageConnection::WatchStalls() {
  // Checked while a message or frame is in flight or the page is not read;
  // what begins gets a whole stallMs before the first check.
  if (closing_) return;
  if (!receiving() && !paused_) {
    stallCheck_->stop();
  } else if (!stallCheck_->isActive()) {
    progress_ = 0;
    stallCheck_->start();
  }
}

bool PageConnection::WaitingToBeRead() const {
  // Sent by the page and not read yet (this side was busy): not its fault.
  if (!socket_) return false;
  int pending = 0;
  return socket_->bytesAvailable() > 0 ||
         (ioctl(static_cast<int>(socket_->socketDescriptor()), FIONREAD, &pending) == 0 && pending > 0);
}

void PageConnection::OnStallCheck() {
  if (closing_) return;
  if (paused_) {
    Close(kClosePolicy, "answers not read");
    return;
  }
  if (receiving() && progress_ < kLeastProgress && !WaitingToBeRead()) {
    Close(kClosePolicy, "message not arriving");
    return;
  }
  progress_ = 0;
}

}  // namespace tessmoor::bridge
