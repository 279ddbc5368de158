#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// A thin owner of SQLite's C handles. Every failure is the connection's own error text
// (sqlite3_errmsg), so callers only add the prefix that names their step.
namespace corvel_dingtalk::sqlite {

class Statement;

class Database {
 public:
  // Opens (flags as for sqlite3_open_v2). A handle SQLite returns together with an error is
  // closed here, so a failed open leaves nothing behind.
  static std::expected<Database, std::string> open(const std::filesystem::path& path, int flags);

  // Runs one or more statements that take no parameters and return no rows worth keeping.
  std::expected<void, std::string> execute(const char* sql);

  // A statement for one use.
  std::expected<Statement, std::string> prepare(std::string_view sql);

  // A statement kept for the life of the connection, reset and with its bindings cleared,
  // for statements run many times. `sql` must outlive the connection (a literal).
  std::expected<Statement*, std::string> cached(const char* sql);

  void set_busy_timeout(int milliseconds);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::string error_message() const;

  sqlite3* handle() const { return handle_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* handle) const;
  };
  explicit Database(sqlite3* handle);

  std::unique_ptr<sqlite3, Close> handle_;
  // Declared after the handle so the statements are finalized before the connection closes.
  std::map<const char*, std::unique_ptr<Statement>> cache_;
};

// A prepared statement. Parameter indexes start at 1, column indexes at 0.
class Statement {
 public:
  std::expected<void, std::string> bind(int index, std::int64_t value);
  std::expected<void, std::string> bind(int index, std::string_view value);
  // An absent value binds NULL.
  std::expected<void, std::string> bind(int index, const std::optional<std::string>& value);

  // Advances to the next row: true while a row is available, false once the statement is done.
  std::expected<bool, std::string> step();

  // Steps to the end, for a statement that returns no rows.
  std::expected<void, std::string> run();

  void reset();

  std::int64_t column_int64(int column) const;
  // The column as text; NULL gives none.
  std::optional<std::string> column_text(int column) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const;
  };
  Statement(sqlite3* database, sqlite3_stmt* statement);
  std::expected<void, std::string> checked(int code) const;

  sqlite3* database_;
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // Deferred takes the write lock only when the first write happens; Immediate takes it at
  // once, waiting out the busy timeout for another writer, so claims made inside it are
  // serialised between processes.
  enum class Kind { Deferred, Immediate };

  static std::expected<Transaction, std::string> begin(Database& database, Kind kind);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;

  std::expected<void, std::string> commit();

 private:
  explicit Transaction(Database& database) : database_(&database) {}

  Database* database_;  // null once committed or rolled back
};

}  // namespace corvel_dingtalk::sqlite
