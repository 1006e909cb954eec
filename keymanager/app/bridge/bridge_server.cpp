// The bridge's sockets, gate, sessions and call queue.
#include "app/bridge/bridge_server.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <poll.h>
#include <sys/socket.h>

#include "app/bridge/bridge_shim.h"
#include "app/bridge/handoff_receiver.h"
#include "app/bridge/http_head.h"
#include "app/bridge/origin_gate.h"
#include "app/script/script_object.h"
#include "foundation/support/trace.h"
#include "handoff/endpoint.h"
#include "handoff/peer_account.h"

namespace tessmoor::bridge {

namespace {

constexpr const char* kTag = "PageBridge";
// A connection that has not sent its whole request head by then is closed.
constexpr int kHeadTimeoutMs = 10000;
// "any free port" must be free on both loopback addresses; tries of it.
constexpr int kFreePortTries = 16;

std::string AccountsText(const std::vector<uid_t>& accounts) {
  std::string text;
  for (const uid_t uid : accounts) text += (text.empty() ? "uid " : ", uid ") + std::to_string(uid);
  return text;
}

// Why a listener could not be had, with who holds the address when it is
// taken.
std::string ListenError(const QTcpServer& server, int family, uint16_t port, std::vector<uid_t>& holders) {
  const std::string where = handoff::LoopbackEndpoint(family, port).Text();
  if (server.serverError() != QAbstractSocket::AddressInUseError) {
    return "cannot listen on " + where + ": " + server.errorString().toStdString();
  }
  holders = handoff::ListenerAccounts(handoff::LoopbackEndpoint(family, port));
  return where + " is held by " + (holders.empty() ? std::string("another program") : AccountsText(holders));
}

void Answer(QTcpSocket* socket, const char* status, std::string_view contentType = {}, std::string_view body = {}) {
  std::string response = std::string("HTTP/1.1 ") + status + "\r\n";
  if (!contentType.empty()) response += "Content-Type: " + std::string(contentType) + "\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  response += body;
  socket->write(response.data(), static_cast<qint64>(response.size()));
  socket->disconnectFromHost();
}

}  // namespace

ObjectFactory RegisteredClasses(velk::ObjectCount& count) {
  return [&count](std::string_view progId, SessionId session, velk::ComPtr<IDispatch>& out) {
    return script::CreateRegisteredObject(progId, count, out, session);
  };
}

Bridge::Bridge(BridgeOptions options) : options_(std::move(options)), context_(std::make_unique<QObject>()) {}

Bridge::~Bridge() {
  // Sessions first, so their objects go while the bridge still stands.
  std::vector<SessionId> ids;
  for (const auto& [id, session] : sessions_) {
    ids.push_back(id);
    if (session->socket) session->socket->disconnect();  // no signal reaches back into a bridge that goes
  }
  for (SessionId id : ids) CloseSession(id);
  handOff_.reset();
  context_.reset();  // the listeners, sockets and web socket server with it
}

bool Bridge::Start(std::string& error) {
  webSockets_ = new QWebSocketServer(QStringLiteral("Tessmoor"), QWebSocketServer::NonSecureMode, context_.get());
  QObject::connect(webSockets_, &QWebSocketServer::newConnection, context_.get(), [this] { OnWebSocket(); });
  // An upgrade that failed leaves no session to close.
  QObject::connect(webSockets_, &QWebSocketServer::serverError, context_.get(), [this] { MaybeIdle(); });

  if (options_.listenFds.empty() && options_.handOffFd < 0) return Listen(error);
  for (const int fd : options_.listenFds) {
    auto* server = new QTcpServer(context_.get());
    if (!server->setSocketDescriptor(fd)) {
      error = "the listening socket handed over cannot be used";
      return false;
    }
    AddListener(server);
    if (port_ == 0) port_ = server->serverPort();
  }
  if (options_.handOffFd >= 0) {
    const uid_t account = options_.account.value_or(getuid());
    handOff_ = std::make_unique<HandOffReceiver>(options_.handOffFd, account, context_.get(),
                                                 [this](velk::UniqueFd connection) { AdoptConnection(std::move(connection)); },
                                                 [this] { MaybeIdle(); });
    if (port_ == 0) port_ = options_.port;
  }
  return true;
}

bool Bridge::Listen(std::string& error) {
  // Both loopback addresses on one port, or none: a page that reaches the
  // one this program lacks would meet whoever holds it.
  for (int attempt = 0; attempt < (options_.port == 0 ? kFreePortTries : 1); ++attempt) {
    auto* v4 = new QTcpServer(context_.get());
    if (!v4->listen(QHostAddress(QHostAddress::LocalHost), options_.port)) {
      error = ListenError(*v4, AF_INET, options_.port, portHolders_);
      delete v4;
      return false;
    }
    const uint16_t port = v4->serverPort();
    auto* v6 = new QTcpServer(context_.get());
    const bool both = v6->listen(QHostAddress(QHostAddress::LocalHostIPv6), port);
    if (!both && v6->serverError() == QAbstractSocket::AddressInUseError) {
      error = ListenError(*v6, AF_INET6, port, portHolders_);
      delete v6;
      delete v4;
      continue;  // a port of our own choice is tried again
    }
    portHolders_.clear();
    AddListener(v4);
    if (both) {
      AddListener(v6);
    } else {
      // No IPv6 on loopback here: no page reaches ::1 either.
      KM_TRACE(kTag, "[::1] cannot be had (%s); 127.0.0.1 serves alone", v6->errorString().toStdString().c_str());
      delete v6;
    }
    port_ = port;
    return true;
  }
  return false;
}

void Bridge::AddListener(QTcpServer* server) {
  listeners_.push_back(server);
  QObject::connect(server, &QTcpServer::newConnection, context_.get(), [this, server] { OnTcpConnection(server); });
}

size_t Bridge::openConnections() {
  ForgetClosed();
  return accepted_.size() + (handOff_ ? handOff_->pending() : 0) + WaitingConnections();
}

size_t Bridge::WaitingConnections() const {
  // A connection the kernel has queued is a page that came: at a start by
  // activation the first one waits there until the loop runs.
  size_t waiting = handOff_ && handOff_->waiting() ? 1 : 0;
  for (QTcpServer* listener : listeners_) {
    pollfd queued{static_cast<int>(listener->socketDescriptor()), POLLIN, 0};
    if (listener->hasPendingConnections() || (poll(&queued, 1, 0) > 0 && (queued.revents & POLLIN) != 0)) ++waiting;
  }
  return waiting;
}

void Bridge::ForgetClosed() {
  // A connection is open while its socket is: also through its upgrade
  // (which the web socket server runs) and its session, which reads through
  // it.
  std::erase_if(accepted_, [](const QPointer<QTcpSocket>& socket) {
    return socket.isNull() || socket->state() == QAbstractSocket::UnconnectedState;
  });
}

void Bridge::MaybeIdle() {
  if (!options_.idle) return;
  // Asked from the loop, once what closes now has closed.
  QMetaObject::invokeMethod(context_.get(), [this] {
    if (openConnections() == 0) options_.idle();
  }, Qt::QueuedConnection);
}

void Bridge::AdoptConnection(velk::UniqueFd connection) {
  if (!handoff::IsLoopbackConnection(connection.get())) {
    KM_TRACE_ERROR(kTag, "A connection handed over that is not a loopback TCP connection refused");
    return;
  }
  auto* socket = new QTcpSocket(context_.get());
  if (!socket->setSocketDescriptor(connection.get())) {
    KM_TRACE_ERROR(kTag, "A connection handed over cannot be used: %s", socket->errorString().toStdString().c_str());
    delete socket;
    return;
  }
  connection.release();  // the socket owns it now
  Accept(socket);
}

bool Bridge::PeerAllowed(QTcpSocket* socket) {
  const int fd = static_cast<int>(socket->socketDescriptor());
  const std::optional<handoff::Endpoint> remote = handoff::RemoteEndpoint(fd);
  const std::string from = remote ? remote->Text() : std::string("an unknown address");
  const std::optional<uid_t> account = handoff::LoopbackPeerAccount(fd);
  if (!account) {
    KM_TRACE_ERROR(kTag, "Connection from %s refused: the kernel names no owner of its socket", from.c_str());
    return false;
  }
  if (!options_.account) {
    KM_TRACE(kTag, "Connection from %s of uid %u", from.c_str(), static_cast<unsigned>(*account));
    return true;
  }
  if (*account != *options_.account) {
    KM_TRACE_ERROR(kTag, "Connection from %s refused: it belongs to uid %u, this program to uid %u", from.c_str(),
                   static_cast<unsigned>(*account), static_cast<unsigned>(*options_.account));
    return false;
  }
  return true;
}

void Bridge::OnTcpConnection(QTcpServer* server) {
  while (QTcpSocket* socket = server->nextPendingConnection()) {
    socket->setParent(context_.get());
    Accept(socket);
  }
}

void Bridge::Accept(QTcpSocket* socket) {
  // Nothing is read from a connection of another account.
  if (!PeerAllowed(socket)) {
    socket->abort();
    socket->deleteLater();
    MaybeIdle();  // a refused connection leaves nothing open
    return;
  }
  ForgetClosed();
  accepted_.emplace_back(socket);
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { OnRequestBytes(socket); });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
    socket->deleteLater();
    MaybeIdle();
  });
  QPointer<QTcpSocket> watched(socket);
  QTimer::singleShot(kHeadTimeoutMs, socket, [watched] {
    if (watched && !watched->property("velkHandedOver").toBool()) watched->abort();
  });
}

void Bridge::OnRequestBytes(QTcpSocket* socket) {
  if (socket->property("velkHandedOver").toBool() || socket->property("velkAnswered").toBool()) return;
  // The head is looked at without taking it, so that the web socket server
  // reads the same bytes when the connection is handed to it.
  const QByteArray peeked = socket->peek(static_cast<qint64>(kMaxRequestHead));
  const std::string_view text(peeked.constData(), static_cast<size_t>(peeked.size()));
  const size_t headLength = RequestHeadLength(text);
  if (headLength == 0) {
    if (static_cast<size_t>(peeked.size()) >= kMaxRequestHead) {
      socket->setProperty("velkAnswered", true);
      Answer(socket, "431 Request Header Fields Too Large");
    }
    return;
  }
  socket->setProperty("velkAnswered", true);
  const std::optional<HttpHead> head = ParseRequestHead(text.substr(0, headLength));
  if (!head) {
    Answer(socket, "400 Bad Request");
    return;
  }
  // The port the page reached: the one a listener or the system's socket
  // took the connection on.
  const std::optional<std::string_view> host = head->Field("Host");
  if (!host || !HostAllowed(*host, socket->localPort())) {
    Answer(socket, "403 Forbidden");
    return;
  }
  if (!head->IsUpgrade()) {
    if (head->method == "GET" && head->target == "/velk-bridge.js") {
      Answer(socket, "200 OK", "application/javascript; charset=utf-8", BridgeShimScript());
    } else if (head->method != "GET") {
      Answer(socket, "405 Method Not Allowed");
    } else {
      Answer(socket, "404 Not Found");
    }
    return;
  }
  const std::optional<std::string> entry =
      head->Count("Origin") > 1 ? std::nullopt : AdmittingEntry(head->Field("Origin"), options_.pageOrigin);
  if (!entry) {
    Answer(socket, "403 Forbidden");
    return;
  }
  if (!MakeRoomFor(*entry)) {
    Answer(socket, "503 Service Unavailable", "text/plain", "too many sessions");
    return;
  }
  socket->setProperty("velkHandedOver", true);
  QObject::disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
  QObject::disconnect(socket, &QTcpSocket::disconnected, socket, nullptr);
  webSockets_->handleConnection(socket);
}

void Bridge::OnWebSocket() {
  while (QWebSocket* socket = webSockets_->nextPendingConnection()) {
    socket->setParent(context_.get());
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(options_.limits.maxFrameBytes));
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(options_.limits.maxFrameBytes));
    // The caps again: upgrades that arrived together all passed the gate
    // before any of them became a session. The entry is looked up again (a
    // zone map changed meanwhile counts the origin alone).
    const std::string originText = socket->origin().toStdString();
    std::string entry = AdmittingEntry(originText, options_.pageOrigin).value_or("origin:" + originText);
    if (!MakeRoomFor(entry)) {
      QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
        socket->deleteLater();
        MaybeIdle();
      });
      socket->close(static_cast<QWebSocketProtocol::CloseCode>(kCloseMadeRoom), "too many sessions");
      continue;
    }
    auto session = std::make_shared<Session>();
    session->id = nextSession_++;
    session->socket = socket;
    session->entry = std::move(entry);
    session->lastActive = ++tick_;
    const SessionId id = session->id;
    sessions_.emplace(id, std::move(session));
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [this, id](const QString& text) { OnFrame(id, text); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [this, id](const QByteArray&) {
      const auto it = sessions_.find(id);
      if (it == sessions_.end()) return;
      Send(*it->second, ErrorFrame(QJsonValue::Null, E_INVALIDARG, "requests are text frames"));
    });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, id, socket] {
      CloseSession(id);
      socket->deleteLater();
    });
  }
}

void Bridge::OnFrame(SessionId id, const QString& text) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session& session = *it->second;
  session.lastActive = ++tick_;
  QByteArray frame = text.toUtf8();
  const qint64 bytes = frame.size();
  const BridgeLimits& limits = options_.limits;
  if (session.queuedCalls >= limits.maxQueuedCallsPerSession ||
      session.queuedBytes + bytes > limits.maxQueuedBytesPerSession || queue_.size() >= limits.maxQueuedCalls ||
      queuedBytes_ + bytes > limits.maxQueuedBytes) {
    // Answered now and dropped; the frame is read only for its id.
    const QJsonValue requestId = QJsonDocument::fromJson(frame).object().value("id");
    frame.clear();
    Send(session, ErrorFrame(requestId.isDouble() ? requestId : QJsonValue(QJsonValue::Null), kCallsWaiting,
                             "too many calls waiting"));
    return;
  }
  ++session.queuedCalls;
  session.queuedBytes += bytes;
  queuedBytes_ += bytes;
  queue_.push_back({id, std::move(frame)});
  ScheduleNext();
}

bool Bridge::MakeRoomFor(const std::string& entry) {
  const BridgeLimits& limits = options_.limits;
  std::map<std::string, size_t> held;
  for (const auto& [id, session] : sessions_) ++held[session->entry];
  const size_t mine = held[entry];
  if (mine >= limits.maxSessionsPerEntry) return false;
  // The trusted sites leave one place to the configured page, so that it
  // always gets a session however many the sites hold or keep busy.
  const bool keepPagePlace = entry != kPageEntry && options_.pageOrigin && limits.maxSessions > 1;
  const bool sitesFull = keepPagePlace && sessions_.size() - held[kPageEntry] >= limits.maxSessions - 1;
  if (sessions_.size() < limits.maxSessions && !sitesFull) return true;
  // The longest idle session of the entry holding the most, when that entry
  // holds more than this one would; a site's own place is made by a site.
  const Session* chosen = nullptr;
  for (const auto& [id, session] : sessions_) {
    const Session& s = *session;
    const size_t count = held[s.entry];
    if (s.running || s.queuedCalls > 0 || count <= mine + 1) continue;
    if (sitesFull && s.entry == kPageEntry) continue;
    const size_t chosenCount = chosen != nullptr ? held[chosen->entry] : 0;
    if (chosen == nullptr || count > chosenCount || (count == chosenCount && s.lastActive < chosen->lastActive)) {
      chosen = &s;
    }
  }
  if (chosen == nullptr) return false;
  const QPointer<QWebSocket> socket = chosen->socket;
  CloseSession(chosen->id);
  if (socket) socket->close(static_cast<QWebSocketProtocol::CloseCode>(kCloseMadeRoom), "too many sessions");
  return true;
}

void Bridge::CloseSession(SessionId id) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  sessions_.erase(it);
  // Its calls still waiting are dropped; its objects and handlers go, the
  // references let go only after the table is consistent again.
  std::erase_if(queue_, [&](const PendingCall& call) {
    if (call.session != id) return false;
    queuedBytes_ -= call.frame.size();
    return true;
  });
  std::vector<HandleEntry> released = handles_.TakeSession(id);
  released.clear();
  script::EndSession(id);
  MaybeIdle();
}

void Bridge::ScheduleNext() {
  if (scheduled_ || serving_ || queue_.empty()) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(context_.get(), [this] {
    scheduled_ = false;
    RunNext();
  }, Qt::QueuedConnection);
}

void Bridge::RunNext() {
  // A nested event loop inside a running call must not start the next one.
  if (serving_ || queue_.empty()) return;
  PendingCall call = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= call.frame.size();
  const auto it = sessions_.find(call.session);
  if (it != sessions_.end()) {
    std::shared_ptr<Session> session = it->second;  // kept through the call even if the page leaves
    --session->queuedCalls;
    session->queuedBytes -= call.frame.size();
    const QJsonDocument document = QJsonDocument::fromJson(call.frame);
    call.frame.clear();
    if (!document.isObject()) {
      Send(*session, ErrorFrame(QJsonValue::Null, E_INVALIDARG, "a request is one JSON object"));
    } else {
      serving_ = true;
      session->running = true;
      QJsonObject answer = Serve(session, document.object());
      session->running = false;
      serving_ = false;
      session->lastActive = ++tick_;
      if (sessions_.contains(session->id)) Send(*session, answer);
    }
  }
  ScheduleNext();
}

void Bridge::Send(Session& session, const QJsonObject& frame) {
  if (session.socket) session.socket->sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
}

}  // namespace tessmoor::bridge
