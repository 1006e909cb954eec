// Signatures handed from the device object to signed-data objects.
#include "app/script/signed_data_handles.h"

#include <openssl/rand.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessmoor::script {

namespace {

// Owns issued signatures keyed by handle. It must be owned by a shared_ptr, because each watched
// session's SessionEnd holds the table through shared_from_this.
class HandleTable : public std::enable_shared_from_this<HandleTable> {
 public:
  uint32_t Add(PageSession session, std::unique_ptr<CSignedData> signature) {
    uint32_t handle = 0;
    bool firstOfSession = false;
    {
      std::lock_guard lock(mutex_);
      // Draws random values until one is non-zero and never issued. If RAND_bytes fails, a counter
      // supplies the candidate, and the loop still skips zero and used values. used_ only grows,
      // so a taken or dropped handle is never issued again.
      while (handle == 0 || used_.contains(handle)) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&handle), sizeof handle) != 1) handle = ++fallback_;
      }
      used_.insert(handle);
      entries_.emplace(handle, Entry{session, std::move(signature)});
      // Only a session's first handle registers a SessionEnd; DropSession erases the session, so a
      // handle issued later registers a new watcher.
      firstOfSession = sessions_.insert(session).second;
    }
    // The session's end frees what it left behind (registered outside the
    // lock: the session keeper has a lock of its own).
    if (firstOfSession) KeepForSession(session, std::make_shared<SessionEnd>(shared_from_this(), session));
    return handle;
  }

  std::unique_ptr<CSignedData> Take(PageSession session, uint32_t handle) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(handle);
    // A handle of another session is refused and left in place, so its own session can still take
    // it.
    if (it == entries_.end() || it->second.session != session) return nullptr;
    std::unique_ptr<CSignedData> signature = std::move(it->second.signature);
    entries_.erase(it);
    return signature;
  }

 private:
  struct Entry {
    PageSession session = 0;
    std::unique_ptr<CSignedData> signature;
  };
  class SessionEnd {
   public:
    SessionEnd(std::shared_ptr<HandleTable> table, PageSession session) : table_(std::move(table)), session_(session) {}
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;
    // Runs when EndSession drops the kept reference, freeing every signature of the session that
    // no object took over.
    ~SessionEnd() { table_->DropSession(session_); }

   private:
    std::shared_ptr<HandleTable> table_;
    PageSession session_;
  };

  void DropSession(PageSession session) {
    // Declared before the lock, so it is destroyed after the lock_guard and the signatures are
    // freed unlocked.
    std::vector<std::unique_ptr<CSignedData>> dropped;  // freed outside the lock
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.session == session) {
        dropped.push_back(std::move(it->second.signature));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    sessions_.erase(session);
  }

  std::mutex mutex_;
  std::unordered_map<uint32_t, Entry> entries_;
  std::unordered_set<uint32_t> used_;         // every handle ever issued
  std::unordered_set<PageSession> sessions_;  // the sessions whose end is watched
  uint32_t fallback_ = 0;
};

HandleTable& Handles() {
  // Created once and never freed; the shared_ptr is what lets Add call shared_from_this.
  static const std::shared_ptr<HandleTable> table = std::make_shared<HandleTable>();
  return *table;
}

}  // namespace

uint32_t IssueSignedDataHandle(PageSession session, std::unique_ptr<CSignedData> signature) {
  return Handles().Add(session, std::move(signature));
}

std::unique_ptr<CSignedData> TakeSignedDataHandle(PageSession session, uint32_t handle) {
  if (handle == 0) return nullptr;
  return Handles().Take(session, handle);
}

}  // namespace tessmoor::script
