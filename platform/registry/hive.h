// One hive's database connection in this process: opened lazily, shared by
// every thread under one lock, reopened when the system root, the user or
// (for the user's hive) the user's data folder changes, and opened afresh in
// a forked child.
#ifndef VELK_PLATFORM_REGISTRY_HIVE_H
#define VELK_PLATFORM_REGISTRY_HIVE_H

#include "sqlite_handle.h"

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "velk/registry.h"

namespace velk::reg {

class Hive {
 public:
  enum class Which { Machine, User };

  static Hive& machine();
  static Hive& user();

  // Whether this process may change the hive: the machine hive only as root.
  bool writable() const;

  // Runs fn(sqlite3*) in one transaction, committed when fn succeeds.
  // generation names the connection a handle was opened on: 0 accepts any
  // and receives the current one; another value that is no longer current
  // (the root or user changed since) gives VELK_ERROR_INVALID_HANDLE.
  template <typename Fn>
  std::int32_t run(Transaction::Kind kind, std::uint64_t& generation, Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto err = ensureOpen(); err != VELK_ERROR_SUCCESS) return err;
    if (generation != 0 && generation != generation_) return VELK_ERROR_INVALID_HANDLE;
    if (kind == Transaction::Kind::Write && placeholder_) return VELK_ERROR_ACCESS_DENIED;
    generation = generation_;
    Transaction tx(db_.get(), kind);
    if (tx.begun() != SQLITE_OK) return sqliteError(tx.begun());
    const std::int32_t result = std::forward<Fn>(fn)(db_.get());
    if (result != VELK_ERROR_SUCCESS) return result;
    return sqliteError(tx.commit());
  }

 private:
  explicit Hive(Which which) : which_(which) {}

  std::int32_t ensureOpen();
  std::int32_t openMachine();
  std::int32_t openUser();
  static std::int32_t sqliteError(int rc);

  const Which which_;
  std::mutex mutex_;
  Connection db_;
  // An empty in-memory hive that stands in for a machine hive that does not
  // exist yet (and cannot be made by this user); retried on every use.
  bool placeholder_ = false;
  std::string root_;
  std::string dataHome_;
  uid_t uid_ = 0;
  pid_t pid_ = 0;
  std::uint64_t generation_ = 0;
};

}  // namespace velk::reg

#endif
