/*
 * Wraps SQLite statements and transactions. A Statement keeps the result of preparing, so a failed
 * prepare comes back as the result of step. Binds and column reads go straight to the owned
 * handle, and reset rewinds the statement and clears its parameters so it can be used again. A
 * Transaction begins in its constructor and rolls back in its destructor unless commit succeeded,
 * so callers construct it, run their statements, then commit.
 */
#include "sqlite_handle.h"

namespace velk::reg {

Statement::Statement(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed explicitly, so the SQL text need not end in a NUL.
  prepareRc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  stmt_.reset(raw);
  // Empty or comment-only SQL prepares with SQLITE_OK but yields no statement; SQLITE_MISUSE keeps
  // step from treating that as usable.
  if (prepareRc_ == SQLITE_OK && raw == nullptr) prepareRc_ = SQLITE_MISUSE;
}

void Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_.get(), index, value);
}

void Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call. The
  // explicit size keeps any embedded NULs.
  sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                      SQLITE_UTF8);
}

void Statement::bindBlob(int index, std::span<const std::uint8_t> data) {
  // A zero-length blob, not NULL, for empty data.
  static const std::uint8_t kEmpty = 0;
  sqlite3_bind_blob64(stmt_.get(), index, data.empty() ? &kEmpty : data.data(), data.size(),
                      SQLITE_TRANSIENT);
}

// When preparing failed, stmt_ is null, and every step returns the prepare error instead of
// running.
int Statement::step() { return stmt_ ? sqlite3_step(stmt_.get()) : prepareRc_; }

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  // Clearing after the reset makes the next run start with every parameter NULL instead of the
  // previous values.
  sqlite3_clear_bindings(stmt_.get());
}

std::int64_t Statement::columnInt(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

std::string Statement::columnText(int column) const {
  const auto* text = sqlite3_column_text(stmt_.get(), column);
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  // A NULL column gives an empty string. The byte count, not a terminator, sets the length.
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
              : std::string();
}

// The span points into SQLite's own buffer and stays valid only until the statement steps, resets
// or is finalized. A NULL column and an empty blob both give an empty span.
std::span<const std::uint8_t> Statement::columnBlob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  if (data == nullptr || size <= 0) return {};
  return {data, static_cast<size_t>(size)};
}

Transaction::Transaction(sqlite3* db, Kind kind) : db_(db) {
  // IMMEDIATE takes the write lock up front, so a writer waits in the busy
  // handler instead of failing when it upgrades a read snapshot.
  beginRc_ = sqlite3_exec(db_, kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr,
                          nullptr, nullptr);
  open_ = beginRc_ == SQLITE_OK;
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int Transaction::commit() {
  // With no open transaction, a failed BEGIN returns its own error and a commit after a successful
  // one returns SQLITE_MISUSE.
  if (!open_) return beginRc_ == SQLITE_OK ? SQLITE_MISUSE : beginRc_;
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  // A failed COMMIT leaves open_ set, so the destructor still rolls back.
  if (rc == SQLITE_OK) open_ = false;
  return rc;
}

}  // namespace velk::reg
