/* The page bridge: a WebSocket on loopback (127.0.0.1 and ::1) served by
 * the Qt main loop, through which web pages create and call the scripting
 * objects.
 *
 * Every connection is first checked for its owner: the kernel must name
 * the account that made the other end of it (handoff/peer_account.h), and
 * that account must be the program's own (a service takes every account,
 * and logs each); any other connection is closed before anything is read
 * from it, and logged.
 *
 * Where the connections come from: listening sockets handed over by socket
 * activation; connections handed over on the user's hand-off socket
 * (handoff_receiver.h), which the system's socket unit holding the port
 * feeds; else the bridge listens itself, on 127.0.0.1 and on ::1, as a page
 * may reach the bridge through either ("localhost" names both). When an
 * address cannot be had because another socket holds it, the bridge does
 * not serve at all and says who holds it (portHolders()); only a system
 * without IPv6 on loopback is served on 127.0.0.1 alone.
 *
 * Before an upgrade the request head is read whole and gated: Host must
 * name the loopback address and the port, Origin must pass the origin gate
 * (origin_gate.h); anything else is answered 403 and closed. A plain GET of
 * "/velk-bridge.js" (Host checked, any origin) answers the shim. The
 * upgrade is answered here, and the connection's frames are read by
 * page_connection.h.
 *
 * Frames are JSON texts, one request each with a number "id":
 *   {"id", "op": "create", "progId"}          -> {"id", "result": {"object": h, "interface": name}}
 *   {"id", "op": "invoke", "object": h, "dispid", "kind": "method"|"get"|"put", "args": [...]}
 *                                             -> {"id", "result": value[, "out": [values]]}
 *   {"id", "op": "release", "object": h}      -> {"id", "result": null}
 *   {"id", "op": "handler"}                   -> {"id", "result": {"handler": h}}
 *   {"id", "op": "typelib"}                   -> {"id", "result": the type library}
 * A failure answers {"id", "error": {"hr": unsigned HRESULT, "message"}};
 * a handler fired by an object pushes {"event": h, "args": [...]}.
 *
 * One connection is one session: it owns its objects and handlers (random
 * handles, handle_table.h); closing it releases them all and ends the
 * session for the scripting objects (what they keep for it goes too). Calls are served
 * one at a time across all sessions; a call that arrives while one runs
 * (also while that one runs a nested event loop, as a modal dialog does)
 * waits its turn. The calls waiting are taken in turn per entry, each
 * entry's in the order they arrived, so one entry's backlog delays another
 * entry's next call by one call at most. Frames, sessions and each session's
 * objects are capped: a frame above the cap closes its connection (1009), an
 * object above the cap answers an error; the bridge goes on serving.
 *
 * What pages hold in the program at once is bounded, and each bound is
 * shared out by who holds it (share_ledger.h): per entry that admitted the
 * session (the configured page, a trusted-sites domain with all its
 * subdomains, a range: origin_gate.h), per account when the bridge serves
 * every account (a service: each account at most half), and with a part of
 * each account's share kept for its configured page, which its trusted
 * sites together never take. So neither a site nor another account can take
 * what the page needs. Three things are so bounded:
 *   - sessions: an entry at its cap is answered 503 before the upgrade. When
 *     the places a newcomer may have are all taken, the entry (or, between
 *     accounts, the account) holding the most gives up its longest idle
 *     session (nothing running, waiting or being received) if it holds more
 *     than the newcomer's would, and otherwise the newcomer gets 503;
 *   - calls waiting their turn, by count (and per session);
 *   - the bytes of pages' messages, from their first bytes until their call
 *     has been answered (being received, waiting, running), and the bytes
 *     of what waits to be written to a page until the page has taken them
 *     (page_connection.h: a page that does not read is read no more, and
 *     closed when it stays so).
 * A call over the count, or a message whose bytes do not fit, is answered at
 * once with RPC_E_SERVERCALL_RETRYLATER and dropped (a message that does
 * not fit is read on without being kept), so pages cannot pile up memory or
 * calls, behind a dialog or not. On top of the bound, only the one call
 * running holds its decoded form. */
#ifndef TESSMOOR_APP_BRIDGE_BRIDGE_SERVER_H
#define TESSMOOR_APP_BRIDGE_BRIDGE_SERVER_H

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "app/bridge/bridge_settings.h"
#include "app/bridge/handle_table.h"
#include "app/bridge/page_connection.h"
#include "app/bridge/share_ledger.h"
#include "velk/automation/object_count.h"
#include "velk/unique_fd.h"

class QTcpServer;
class QTcpSocket;

namespace tessmoor::bridge {

class HandOffReceiver;

// Too many objects in one session.
inline constexpr HRESULT kTooManyObjects = static_cast<HRESULT>(0x80070718u);
// Too many calls waiting (RPC_E_SERVERCALL_RETRYLATER: the server is busy).
inline constexpr HRESULT kCallsWaiting = static_cast<HRESULT>(0x8001010Au);
// The close code of a session closed to make room for another, or of an
// upgrade over the session caps (Try Again Later).
inline constexpr int kCloseMadeRoom = 1013;

struct BridgeLimits {
  qint64 maxFrameBytes = 192ll * 1024 * 1024;
  size_t maxSessions = 64;
  size_t maxSessionsPerEntry = 16;
  size_t maxObjectsPerSession = 4096;
  // Calls waiting their turn; per entry, and as many kept for the page.
  size_t maxQueuedCallsPerSession = 64;
  size_t maxQueuedCalls = 512;
  size_t maxQueuedCallsPerEntry = 128;
  // The bytes of pages' messages held at once; per entry. Room for one
  // message of the largest size is kept for the page.
  qint64 maxPageBytes = 512ll * 1024 * 1024;
  qint64 maxPageBytesPerEntry = 256ll * 1024 * 1024;
  // Per connection: what may wait to be written before the page is read
  // no more; how long a message may stall, or the page not read its
  // answers, before it is closed; how long a closed page may take to take
  // its close frame (page_connection.h).
  qint64 maxUnsentBytes = 1024 * 1024;
  int stallMs = 10000;
  int closeGraceMs = 5000;
};

// Creates the object a ProgID names for a page session (the product: the
// registered classes). The session's id is also the owner id of the login
// and pending key its device objects set; ids start at 1.
using ObjectFactory =
    std::function<HRESULT(std::string_view progId, SessionId session, velk::ComPtr<IDispatch>& out)>;

struct BridgeOptions {
  uint16_t port = kDefaultBridgePort;  // 0: any free port (tests)
  // Sockets handed over, used instead of listening: listening TCP sockets
  // on loopback, and the user's hand-off socket.
  std::vector<int> listenFds;
  int handOffFd = -1;
  // The account whose processes may connect; nothing: every account (a
  // service), each connection's account logged.
  std::optional<uid_t> account = getuid();
  std::optional<WebOrigin> pageOrigin;
  BridgeLimits limits;
  ObjectFactory create;
  // Called, from the loop, when the last open connection has closed.
  std::function<void()> idle;
};

// The registered classes, counted in count (which outlives the bridge).
ObjectFactory RegisteredClasses(velk::ObjectCount& count);

// An answer that reports a failure: {"id", "error": {"hr", "message"}}.
QJsonObject ErrorFrame(const QJsonValue& id, HRESULT hr, const QString& message);

class Bridge {
 public:
  explicit Bridge(BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Starts listening; false with a message when no socket could be had.
  bool Start(std::string& error);
  // After a failed start: the accounts holding the port that was taken.
  const std::vector<uid_t>& portHolders() const { return portHolders_; }
  // A page connection handed over by other means than the listeners (the
  // hand-off socket; tests); it passes the same checks.
  void AdoptConnection(velk::UniqueFd connection);
  // Connections open: let in and not closed yet (also while upgraded, and
  // as sessions), hand-offs being read, and connections or hand-offs still
  // queued on a listener.
  size_t openConnections();
  uint16_t port() const { return port_; }
  size_t sessionCount() const { return sessions_.size(); }
  size_t queuedCalls() const { return queuedCalls_; }
  // The bytes pages' messages hold now (received, waiting or running).
  qint64 pageBytes() const { return pageBytes_.total(); }
  size_t handleCount() const { return handles_.size(); }

 private:
  struct Session {
    SessionId id = 0;
    std::unique_ptr<PageConnection> connection;
    ShareKey share;           // its account and the gate's entry that admitted it
    uint64_t lastActive = 0;  // the bridge's tick of its last frame or answer
    size_t queuedCalls = 0;
    bool running = false;  // one of its calls runs (maybe in a dialog's loop)
    bool Idle() const { return !running && queuedCalls == 0 && !(connection && connection->receiving()); }
  };
  struct PendingCall {
    SessionId session;
    QByteArray frame;             // UTF-8, parsed when its turn comes
    ShareLedger::Charge bytes;    // its bytes, held until it has been answered
    ShareLedger::Charge waiting;  // its place among the calls waiting
  };

  bool Listen(std::string& error);
  void AddListener(QTcpServer* server);
  void OnTcpConnection(QTcpServer* server);
  void Accept(QTcpSocket* socket);
  bool PeerAllowed(QTcpSocket* socket);
  void OnRequestBytes(QTcpSocket* socket);
  void Upgrade(QTcpSocket* socket, size_t headLength, std::string_view key, ShareKey share);
  void ForgetClosed();
  size_t WaitingConnections() const;
  void MaybeIdle();
  void OnFrame(SessionId session, QByteArray frame, ShareLedger::Charge bytes);
  void Refuse(SessionId session, const QJsonValue& requestId);
  ShareCaps CapsOf(int64_t total, int64_t perEntry, int64_t keptForPage) const;
  // Whether a session of `share` may be added, after closing an idle one to
  // make room when that is fair.
  bool MakeRoomFor(const ShareKey& share);
  void CloseSession(SessionId session);
  void ScheduleNext();
  void RunNext();

  // bridge_calls.cpp: one request of a session.
  QJsonObject Serve(const std::shared_ptr<Session>& session, const QJsonObject& request);
  QJsonObject ServeCreate(Session& session, const QJsonObject& request);
  QJsonObject ServeInvoke(const std::shared_ptr<Session>& session, const QJsonObject& request);
  QJsonObject ServeRelease(Session& session, const QJsonObject& request);
  QJsonObject ServeHandler(const std::shared_ptr<Session>& session);
  HRESULT RegisterObject(Session& session, IUnknown* object, QJsonValue& out, QString& message);
  HRESULT FireHandler(const std::weak_ptr<Session>& session, uint32_t handler, std::span<const VARIANT> args);
  void Send(Session& session, const QJsonObject& frame);

  BridgeOptions options_;
  // Before what holds charges on them (sessions, calls, connections).
  ShareLedger sessionShares_;
  ShareLedger callShares_;
  ShareLedger pageBytes_;
  uint16_t port_ = 0;
  std::unique_ptr<QObject> context_;  // the owner of the sockets and the queued calls
  std::vector<QTcpServer*> listeners_;
  std::unique_ptr<HandOffReceiver> handOff_;
  std::vector<uid_t> portHolders_;
  std::vector<QPointer<QTcpSocket>> accepted_;  // the connections let in
  std::map<SessionId, std::shared_ptr<Session>> sessions_;
  // Connections of closed sessions, deleted from the loop (one may be
  // closed from its own signal).
  std::vector<std::unique_ptr<PageConnection>> retired_;
  SessionId nextSession_ = 1;
  HandleTable handles_;
  // The calls waiting, per entry, and the entries with calls waiting in the
  // order they take their turns.
  std::map<ShareKey, std::deque<PendingCall>> waiting_;
  std::deque<ShareKey> turns_;
  size_t queuedCalls_ = 0;
  uint64_t tick_ = 0;
  bool serving_ = false;
  bool scheduled_ = false;
};

}  // namespace tessmoor::bridge

#endif
