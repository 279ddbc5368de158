#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The journal's connection to its database, SQLite or PostgreSQL. Statements are written once,
// with SQLite's numbered parameters (?1, ?2, ...), in SQL both databases accept; each engine
// turns them into what its library takes. Every failure is the database's own error text, on one
// line, so callers only add the prefix that names their step.
namespace corvel_dingtalk::sql {

enum class Backend { SQLite, PostgreSQL };

// SQLite: Deferred takes the write lock only when the first write happens; Immediate takes it at
// once, waiting out the busy timeout for another writer, so what runs inside it is serialised
// between processes. PostgreSQL locks rows, not the database: both are a plain BEGIN there.
enum class TransactionKind { Deferred, Immediate };

// What one database library does for a prepared statement. Parameter indexes start at 1, column
// indexes at 0.
class StatementEngine {
 public:
  virtual ~StatementEngine() = default;
  virtual std::expected<void, std::string> bind(int index, std::int64_t value) = 0;
  virtual std::expected<void, std::string> bind(int index, std::string_view value) = 0;
  virtual std::expected<void, std::string> bind_null(int index) = 0;
  virtual std::expected<bool, std::string> step() = 0;
  // Back to before the first step, with every parameter unbound.
  virtual void reset() = 0;
  virtual std::int64_t column_int64(int column) const = 0;
  virtual std::optional<std::string> column_text(int column) const = 0;
};

// A column PostgreSQL gave as text, as the integer it spells: booleans (such as EXISTS gives) as 1
// and 0, NULL and anything else as 0.
std::int64_t int64_of_text(const std::optional<std::string>& text);

// What one database library does for a connection.
class ConnectionEngine {
 public:
  virtual ~ConnectionEngine() = default;
  virtual Backend backend() const = 0;
  virtual std::expected<void, std::string> execute(const char* sql) = 0;
  virtual std::expected<std::unique_ptr<StatementEngine>, std::string> prepare(std::string_view sql) = 0;
  virtual std::expected<void, std::string> begin(TransactionKind kind) = 0;
  virtual void set_busy_timeout(int milliseconds) = 0;
  // Every statement from now on may only read.
  virtual std::expected<void, std::string> refuse_writes() = 0;
  // No wait of a statement or a reconnection goes past `deadline` (none: each has its own bound).
  virtual void bound_waits_by(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  virtual std::int64_t changes() const = 0;
  virtual bool in_transaction() const = 0;
  // Whether the last statement ended with the connection to the server gone, so that whether it
  // took effect is not known (a COMMIT may have committed).
  virtual bool connection_lost() const = 0;
  // Moves the upkeep that would otherwise run inside some commits (SQLite's checkpoint of its
  // write-ahead log) to a thread of its own; nothing for an engine that has none.
  virtual void keep_up_apart() {}

  // Whether the last statement that failed failed only because another connection held a lock it
  // needed (SQLite's busy journal; PostgreSQL's lock timeout, deadlock or serialization failure):
  // nothing is wrong with the journal, and the same work may be tried again at once.
  virtual bool lock_contended() const = 0;
};

class Statement;

class Database {
 public:
  explicit Database(std::unique_ptr<ConnectionEngine> engine);

  Backend backend() const { return engine_->backend(); }

  // Runs one or more statements that take no parameters and return no rows worth keeping.
  std::expected<void, std::string> execute(const char* sql);

  // A statement for one use.
  std::expected<Statement, std::string> prepare(std::string_view sql);

  // A statement kept for the life of the connection, reset and with its bindings cleared,
  // for statements run many times. `sql` must outlive the connection (a literal).
  std::expected<Statement*, std::string> cached(const char* sql);

  // How long a statement waits for another connection's lock before it fails.
  void set_busy_timeout(int milliseconds) { engine_->set_busy_timeout(milliseconds); }
  // For a journal of a newer schema, which this program may read but must not change.
  std::expected<void, std::string> refuse_writes() { return engine_->refuse_writes(); }
  void bound_waits_by(std::optional<std::chrono::steady_clock::time_point> deadline) {
    engine_->bound_waits_by(deadline);
  }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const { return engine_->changes(); }
  bool in_transaction() const { return engine_->in_transaction(); }
  bool connection_lost() const { return engine_->connection_lost(); }
  // For a connection whose commits are waited on (listen's stores): see ConnectionEngine.
  void keep_up_apart() { engine_->keep_up_apart(); }
  bool lock_contended() const { return engine_->lock_contended(); }

  ConnectionEngine& engine() { return *engine_; }

 private:
  std::unique_ptr<ConnectionEngine> engine_;
  // Declared after the engine so the statements are finalized before the connection closes.
  std::map<const char*, std::unique_ptr<Statement>> cache_;
};

// A prepared statement. Parameter indexes start at 1, column indexes at 0.
class Statement {
 public:
  explicit Statement(std::unique_ptr<StatementEngine> engine) : engine_(std::move(engine)) {}

  std::expected<void, std::string> bind(int index, std::int64_t value) { return engine_->bind(index, value); }
  std::expected<void, std::string> bind(int index, std::string_view value) { return engine_->bind(index, value); }
  // An absent value binds NULL.
  std::expected<void, std::string> bind(int index, const std::optional<std::string>& value);

  // Advances to the next row: true while a row is available, false once the statement is done.
  std::expected<bool, std::string> step() { return engine_->step(); }

  // Steps to the end, for a statement that returns no rows.
  std::expected<void, std::string> run();

  void reset() { engine_->reset(); }

  std::int64_t column_int64(int column) const { return engine_->column_int64(column); }
  // The column as text; NULL gives none.
  std::optional<std::string> column_text(int column) const { return engine_->column_text(column); }

 private:
  std::unique_ptr<StatementEngine> engine_;
};

// The first failure among a statement's binds, all made by the caller.
inline std::expected<void, std::string> all_bound(std::initializer_list<std::expected<void, std::string>> bound) {
  for (const auto& each : bound) {
    if (!each) return each;
  }
  return {};
}

// A transaction that rolls back unless committed.
class Transaction {
 public:
  using Kind = TransactionKind;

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

}  // namespace corvel_dingtalk::sql
