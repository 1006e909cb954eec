/*
 * Keeps, per page session, a list of type-erased shared references in one mutex-guarded map;
 * ending a session removes its list and drops the references only after the lock is released.
 */
#include "app/script/script_session.h"

#include <map>
#include <mutex>
#include <vector>

namespace tessmoor::script {

namespace {

struct Kept {
  std::mutex mutex;
  std::map<PageSession, std::vector<std::shared_ptr<void>>> bySession;
};

Kept& TheKept() {
  static Kept kept;
  return kept;
}

}  // namespace

void KeepForSession(PageSession session, std::shared_ptr<void> what) {
  Kept& kept = TheKept();
  std::lock_guard lock(kept.mutex);
  kept.bySession[session].push_back(std::move(what));
}

void EndSession(PageSession session) {
  std::vector<std::shared_ptr<void>> released;
  {
    Kept& kept = TheKept();
    std::lock_guard lock(kept.mutex);
    const auto it = kept.bySession.find(session);
    // An unknown or already-ended session has nothing kept, so ending it again does nothing.
    if (it == kept.bySession.end()) return;
    released = std::move(it->second);
    kept.bySession.erase(it);
  }
  // Destructors run here, unlocked, so one that calls KeepForSession or EndSession does not
  // deadlock on the mutex.
  released.clear();
}

}  // namespace tessmoor::script
