#include "hive.h"

#include "hive_files.h"
#include "key_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <vector>

namespace velk::reg {

namespace {

// Long enough for a burst of writers from many processes.
constexpr int kBusyTimeoutMs = 5000;

// Waits in short steps while another connection writes. SQLite's own busy
// timeout backs off to 100 ms sleeps, which leaves the database idle most of
// the time when many processes write small transactions.
int waitWhileBusy(void*, int attempt) {
  if (attempt >= kBusyTimeoutMs) return 0;
  sqlite3_sleep(1);
  return 1;
}

std::int32_t openConnection(const std::string& path, int flags, Connection& out) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  out.reset(raw);
  if (rc != SQLITE_OK) return fromSqlite(rc);
  sqlite3_busy_handler(raw, waitWhileBusy, nullptr);
  return VELK_ERROR_SUCCESS;
}

// WAL lets readers and one writer proceed together across processes.
// Switching the mode needs a moment alone with a new file, so retry it.
std::int32_t useWal(sqlite3* db) {
  int rc = SQLITE_BUSY;
  for (int attempt = 0; attempt < kBusyTimeoutMs / 10 && (rc & 0xff) == SQLITE_BUSY; ++attempt) {
    if (attempt > 0) sqlite3_sleep(10);
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return fromSqlite(rc);
  // A committed write survives a crash of the process; NORMAL only risks the
  // last commits on power loss, never the database.
  return fromSqlite(sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr));
}

// Connections a forked child inherited. The child must neither use nor
// close them (closing could drop the file locks of its own connections to
// the same file), so they are kept, reachable, for the life of the process:
// the list is never destroyed.
void keepInherited(sqlite3* db) {
  alignas(std::vector<sqlite3*>) static unsigned char storage[sizeof(std::vector<sqlite3*>)];
  static std::vector<sqlite3*>* const kept = ::new (storage) std::vector<sqlite3*>();
  kept->push_back(db);
}

// The environment that chooses the user's data folder, as one text: a change
// of either variable (set, unset or another value) changes it.
std::string dataFolderSettings() {
  std::string text;
  for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
    const char* value = std::getenv(name);
    text += value != nullptr ? "=" + std::string(value) : std::string("-");
    text += '\0';
  }
  return text;
}

}  // namespace

Hive& Hive::machine() {
  static Hive hive(Which::Machine);
  return hive;
}

Hive& Hive::user() {
  static Hive hive(Which::User);
  return hive;
}

bool Hive::writable() const { return which_ == Which::User || geteuid() == 0; }

std::int32_t Hive::ensureOpen() {
  const std::string root = velk_root();
  const uid_t uid = geteuid();
  const pid_t pid = getpid();
  // The user's hive may live in the user's data folder (hive_files.h).
  const std::string dataHomeText = which_ == Which::User ? dataFolderSettings() : std::string();
  if (db_ && pid != pid_) keepInherited(db_.release());
  if (generation_ == 0 || root != root_ || uid != uid_ || dataHomeText != dataHome_) {
    db_.reset();
    root_ = root;
    uid_ = uid;
    dataHome_ = dataHomeText;
    ++generation_;
  }
  if (db_ && placeholder_) {
    struct stat st {};
    if (stat(machineHivePath(root_).c_str(), &st) == 0) db_.reset();
  }
  if (db_) return VELK_ERROR_SUCCESS;
  pid_ = pid;
  placeholder_ = false;
  const std::int32_t err = which_ == Which::Machine ? openMachine() : openUser();
  if (err != VELK_ERROR_SUCCESS) db_.reset();
  return err;
}

std::int32_t Hive::openMachine() {
  const std::string path = machineHivePath(root_);
  if (uid_ != 0) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      placeholder_ = true;
      if (const auto err = openConnection(":memory:", SQLITE_OPEN_READWRITE, db_)) return err;
      return createSchema(db_.get());
    }
    // Read-only: works on a WAL database while its -wal and -shm files
    // exist, which root's connections keep (below).
    return openConnection(path, SQLITE_OPEN_READONLY, db_);
  }
  if (const auto err = prepareMachineHive(root_); err != VELK_ERROR_SUCCESS) return err;
  if (const auto err = openConnection(path, SQLITE_OPEN_READWRITE, db_)) return err;
  // Keep the -wal and -shm files when the last connection closes: other
  // users cannot create them in the registry folder, and cannot read a WAL
  // database without them.
  int persist = 1;
  sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (const auto err = useWal(db_.get()); err != VELK_ERROR_SUCCESS) return err;
  return createSchema(db_.get());
}

std::int32_t Hive::openUser() {
  std::string path;
  if (const auto err = prepareUserHive(root_, uid_, path); err != VELK_ERROR_SUCCESS) return err;
  if (const auto err = openConnection(path, SQLITE_OPEN_READWRITE, db_)) {
    return err;
  }
  if (const auto err = useWal(db_.get()); err != VELK_ERROR_SUCCESS) return err;
  return createSchema(db_.get());
}

std::int32_t Hive::sqliteError(int rc) { return fromSqlite(rc); }

}  // namespace velk::reg
