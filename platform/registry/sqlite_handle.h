// RAII owners for SQLite connections, statements and transactions.
#ifndef VELK_PLATFORM_REGISTRY_SQLITE_HANDLE_H
#define VELK_PLATFORM_REGISTRY_SQLITE_HANDLE_H

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velk::reg {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// One prepared statement; parameters are bound, never spliced into the text.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);

  // The result of preparing; SQLITE_OK when the statement is usable.
  int prepared() const { return prepareRc_; }

  void bind(int index, std::int64_t value);
  void bind(int index, std::string_view text);
  void bindBlob(int index, std::span<const std::uint8_t> data);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  void reset();

  std::int64_t columnInt(int column) const;
  std::string columnText(int column) const;
  std::span<const std::uint8_t> columnBlob(int column) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  int prepareRc_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  enum class Kind { Read, Write };
  Transaction(sqlite3* db, Kind kind);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  int begun() const { return beginRc_; }
  int commit();

 private:
  sqlite3* db_;
  int beginRc_;
  bool open_;
};

}  // namespace velk::reg

#endif
