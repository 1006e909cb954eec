// The bridge's sockets, gate, sessions and call queue.
#include "app/bridge/bridge_server.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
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

Bridge::Bridge(BridgeOptions options)
    : options_(std::move(options)),
      sessionShares_(CapsOf(static_cast<int64_t>(options_.limits.maxSessions),
                            static_cast<int64_t>(options_.limits.maxSessionsPerEntry), 1)),
      callShares_(CapsOf(static_cast<int64_t>(options_.limits.maxQueuedCalls),
                         static_cast<int64_t>(options_.limits.maxQueuedCallsPerEntry),
                         static_cast<int64_t>(options_.limits.maxQueuedCallsPerEntry))),
      pageBytes_(CapsOf(options_.limits.maxPageBytes, options_.limits.maxPageBytesPerEntry,
                        std::min(options_.limits.maxFrameBytes, options_.limits.maxPageBytesPerEntry))),
      context_(std::make_unique<QObject>()) {}

Bridge::~Bridge() {
  // Sessions first, so their objects go while the bridge still stands; no
  // signal of their connections reaches back into a bridge that goes.
  std::vector<SessionId> ids;
  for (const auto& [id, session] : sessions_) ids.push_back(id);
  for (SessionId id : ids) CloseSession(id);
  retired_.clear();
  handOff_.reset();
  context_.reset();  // the listeners and sockets with it
}

ShareCaps Bridge::CapsOf(int64_t total, int64_t perEntry, int64_t keptForPage) const {
  // A service serves every account: each may hold half of everything, so
  // that no one account shuts out another.
  ShareCaps caps;
  caps.total = total;
  caps.perAccount = options_.account ? total : total / 2;
  caps.perEntry = std::min(perEntry, caps.perAccount);
  const int64_t keptAtMost = options_.account ? caps.perAccount - 1 : caps.perAccount / 2;
  caps.keptForPage = options_.pageOrigin ? std::max<int64_t>(0, std::min(keptForPage, keptAtMost)) : 0;
  return caps;
}

bool Bridge::Start(std::string& error) {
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
  // A connection is open while its socket is: also as a session, which
  // reads through it.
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
  // The account is kept with the connection: its sessions are counted under it.
  const int fd = static_cast<int>(socket->socketDescriptor());
  const std::optional<handoff::Endpoint> remote = handoff::RemoteEndpoint(fd);
  const std::string from = remote ? remote->Text() : std::string("an unknown address");
  const std::optional<uid_t> account = handoff::LoopbackPeerAccount(fd);
  if (!account) {
    KM_TRACE_ERROR(kTag, "Connection from %s refused: the kernel names no owner of its socket", from.c_str());
    return false;
  }
  socket->setProperty("velkAccount", static_cast<uint>(*account));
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
  // The head is looked at without taking it until it is whole; an upgrade
  // takes it then, and the frames after it are the session's.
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
  const std::optional<std::string_view> key = head->Field("Sec-WebSocket-Key");
  const std::optional<std::string_view> version = head->Field("Sec-WebSocket-Version");
  if (head->method != "GET" || !key || key->empty() || !version || *version != "13") {
    Answer(socket, "400 Bad Request");
    return;
  }
  ShareKey share{static_cast<uid_t>(socket->property("velkAccount").toUInt()), *entry};
  if (!MakeRoomFor(share)) {
    Answer(socket, "503 Service Unavailable", "text/plain", "too many sessions");
    return;
  }
  Upgrade(socket, headLength, *key, std::move(share));
}

void Bridge::Upgrade(QTcpSocket* socket, size_t headLength, std::string_view key, ShareKey share) {
  socket->setProperty("velkHandedOver", true);
  QObject::disconnect(socket, &QTcpSocket::readyRead, socket, nullptr);
  const QByteArray accept = WebSocketAccept(key);
  socket->skip(static_cast<qint64>(headLength));
  socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");

  auto session = std::make_shared<Session>();
  const SessionId id = nextSession_++;
  session->id = id;
  session->share = share;
  session->lastActive = ++tick_;
  PageConnection::Handlers handlers;
  handlers.text = [this, id](QByteArray frame, ShareLedger::Charge bytes) { OnFrame(id, std::move(frame), std::move(bytes)); };
  handlers.refused = [this, id](const QJsonValue& requestId) { Refuse(id, requestId); };
  handlers.binary = [this, id] {
    const auto it = sessions_.find(id);
    if (it != sessions_.end()) Send(*it->second, ErrorFrame(QJsonValue::Null, E_INVALIDARG, "requests are text frames"));
  };
  handlers.closed = [this, id] { CloseSession(id); };
  const BridgeLimits& limits = options_.limits;
  session->connection = std::make_unique<PageConnection>(
      socket, pageBytes_, pageBytes_, share,
      PageLimits{limits.maxFrameBytes, limits.maxUnsentBytes, limits.stallMs, limits.closeGraceMs}, std::move(handlers));
  sessionShares_.Add(share, 1);
  PageConnection& connection = *session->connection;
  sessions_.emplace(id, std::move(session));
  // Frames that came with the head are read now.
  connection.Start();
}

void Bridge::OnFrame(SessionId id, QByteArray frame, ShareLedger::Charge bytes) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  Session& session = *it->second;
  session.lastActive = ++tick_;
  ShareLedger::Charge waiting = callShares_.Open(session.share);
  if (session.queuedCalls >= options_.limits.maxQueuedCallsPerSession || !waiting.Grow(1)) {
    // Answered now and dropped; the frame is read only for its id.
    QJsonValue requestId = RequestIdAtStart(std::string_view(frame.constData(), static_cast<size_t>(frame.size())));
    if (requestId.isNull()) {
      const QJsonValue named = QJsonDocument::fromJson(frame).object().value("id");
      if (named.isDouble()) requestId = named;
    }
    frame.clear();
    bytes.Release();
    Refuse(id, requestId);
    return;
  }
  ++session.queuedCalls;
  std::deque<PendingCall>& calls = waiting_[session.share];
  if (calls.empty()) turns_.push_back(session.share);
  calls.push_back({id, std::move(frame), std::move(bytes), std::move(waiting)});
  ++queuedCalls_;
  ScheduleNext();
}

void Bridge::Refuse(SessionId id, const QJsonValue& requestId) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second->lastActive = ++tick_;
  Send(*it->second, ErrorFrame(requestId, kCallsWaiting, "too many calls waiting"));
}

bool Bridge::MakeRoomFor(const ShareKey& share) {
  const ShareLimit limit = sessionShares_.Passes(share, 1);
  if (limit == ShareLimit::None) return true;
  if (limit == ShareLimit::Entry) return false;
  // Within the newcomer's account, the longest idle session of the entry
  // holding the most, when that entry holds more than the newcomer's would;
  // a site's place is made by a site. When the whole program is full, the
  // same between accounts: of the account holding the most, when it holds
  // more than the newcomer's would.
  const bool betweenAccounts = limit == ShareLimit::Total;
  const int64_t mine = betweenAccounts ? sessionShares_.OfAccount(share.account) : sessionShares_.Of(share);
  const Session* chosen = nullptr;
  int64_t chosenCount = 0;
  int64_t chosenEntryCount = 0;
  for (const auto& [id, session] : sessions_) {
    const Session& s = *session;
    if (!s.Idle()) continue;
    if (!betweenAccounts && s.share.account != share.account) continue;
    if (limit == ShareLimit::Sites && s.share.entry == kPageEntry) continue;
    const int64_t entryCount = sessionShares_.Of(s.share);
    const int64_t count = betweenAccounts ? sessionShares_.OfAccount(s.share.account) : entryCount;
    if (count <= mine + 1) continue;
    if (chosen == nullptr || count > chosenCount || (count == chosenCount && entryCount > chosenEntryCount) ||
        (count == chosenCount && entryCount == chosenEntryCount && s.lastActive < chosen->lastActive)) {
      chosen = &s;
      chosenCount = count;
      chosenEntryCount = entryCount;
    }
  }
  if (chosen == nullptr) return false;
  if (chosen->connection) chosen->connection->Close(kCloseMadeRoom, "too many sessions");
  CloseSession(chosen->id);
  return sessionShares_.Fits(share, 1);
}

void Bridge::CloseSession(SessionId id) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  const std::shared_ptr<Session> session = std::move(it->second);
  sessions_.erase(it);
  sessionShares_.Add(session->share, -1);
  // Its connection reads no more; it goes from the loop, as this may run in
  // its own signal.
  if (session->connection) {
    if (session->connection->open()) session->connection->Close(kCloseMadeRoom, "the session has ended");
    retired_.push_back(std::move(session->connection));
    QMetaObject::invokeMethod(context_.get(), [this] { retired_.clear(); }, Qt::QueuedConnection);
  }
  // Its calls still waiting are dropped (with what they hold); its objects
  // and handlers go, the references let go only after the table is
  // consistent again.
  const auto calls = waiting_.find(session->share);
  if (calls != waiting_.end()) {
    queuedCalls_ -= std::erase_if(calls->second, [&](const PendingCall& call) { return call.session == id; });
    if (calls->second.empty()) {
      waiting_.erase(calls);
      std::erase(turns_, session->share);
    }
  }
  std::vector<HandleEntry> released = handles_.TakeSession(id);
  released.clear();
  script::EndSession(id);
  MaybeIdle();
}

void Bridge::ScheduleNext() {
  if (scheduled_ || serving_ || turns_.empty()) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(context_.get(), [this] {
    scheduled_ = false;
    RunNext();
  }, Qt::QueuedConnection);
}

void Bridge::RunNext() {
  // A nested event loop inside a running call must not start the next one.
  if (serving_ || turns_.empty()) return;
  // The first call of the entry whose turn it is; the entry's turn comes
  // again after the others' when it has more.
  const ShareKey entry = std::move(turns_.front());
  turns_.pop_front();
  const auto calls = waiting_.find(entry);
  PendingCall call = std::move(calls->second.front());
  calls->second.pop_front();
  --queuedCalls_;
  if (calls->second.empty()) {
    waiting_.erase(calls);
  } else {
    turns_.push_back(entry);
  }
  // Its bytes stay charged until it has been answered (its decoded form
  // stands for them meanwhile); its answer, once written, is charged as
  // what waits for the page.
  call.waiting.Release();
  const auto it = sessions_.find(call.session);
  if (it != sessions_.end()) {
    std::shared_ptr<Session> session = it->second;  // kept through the call even if the page leaves
    --session->queuedCalls;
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
      call.bytes.Release();
      if (sessions_.contains(session->id)) Send(*session, answer);
    }
  }
  ScheduleNext();
}

void Bridge::Send(Session& session, const QJsonObject& frame) {
  if (session.connection) session.connection->SendText(QJsonDocument(frame).toJson(QJsonDocument::Compact));
}

}  // namespace tessmoor::bridge
