#include "journal/sqlite_engine.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "journal/wal_checkpointer.hpp"

namespace corvel_dingtalk::sql {
namespace {

// Whether the connection's last failure was another connection's lock: busy (another process's
// write lock, which the busy handler waited out in vain) or locked (one within this process).
bool busy_or_locked(sqlite3* database) {
  const int code = sqlite3_errcode(database) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

class SqliteStatement final : public StatementEngine {
 public:
  // `contended` is the connection's note of what its last failure was, which outlives the statement.
  SqliteStatement(sqlite3* database, sqlite3_stmt* statement, bool& contended)
      : database_(database), statement_(statement), contended_(contended) {}

  std::expected<void, std::string> bind(int index, std::int64_t value) override {
    return checked(sqlite3_bind_int64(statement_.get(), index, value));
  }
  std::expected<void, std::string> bind(int index, std::string_view value) override {
    return checked(sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8));
  }
  std::expected<void, std::string> bind_null(int index) override {
    return checked(sqlite3_bind_null(statement_.get(), index));
  }

  std::expected<bool, std::string> step() override {
    switch (sqlite3_step(statement_.get())) {
      case SQLITE_ROW:
        return true;
      case SQLITE_DONE:
        return false;
      default:
        contended_ = busy_or_locked(database_);
        return std::unexpected(std::string(sqlite3_errmsg(database_)));
    }
  }

  void reset() override {
    sqlite3_reset(statement_.get());
    sqlite3_clear_bindings(statement_.get());
  }

  std::int64_t column_int64(int column) const override { return sqlite3_column_int64(statement_.get(), column); }

  std::optional<std::string> column_text(int column) const override {
    const unsigned char* text = sqlite3_column_text(statement_.get(), column);
    if (text == nullptr) return std::nullopt;
    const int size = sqlite3_column_bytes(statement_.get(), column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };

  std::expected<void, std::string> checked(int code) {
    if (code == SQLITE_OK) return {};
    contended_ = busy_or_locked(database_);
    return std::unexpected(std::string(sqlite3_errmsg(database_)));
  }

  sqlite3* database_;
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
  bool& contended_;
};

// How long a wait for another process's lock goes on silently before it is said.
constexpr std::chrono::seconds BUSY_NOTICE_AFTER{2};
// Said once per run, whichever connection waits.
std::atomic<bool> busy_wait_announced{false};
// Short sleeps between two tries for another connection's lock, never SQLite's own growing ones
// (1, 2, 4 … 100 ms): another writer that commits back to back (a listener storing a thousand
// messages a second, a second listener on the journal) leaves the lock free only for moments
// between its transactions, so each try is a toss of a coin, and long sleeps mostly miss those
// moments: two listeners took unfair turns, and one run in a hundred slept 127 ms through seven
// lost tosses (docs/performance.md). For the first 100 ms a wait tries every millisecond, then
// every 4 ms; a try is a lock call, so even a 30-s wait costs little CPU.
constexpr std::chrono::milliseconds FINE_WAIT{100};
constexpr std::chrono::milliseconds FINE_STEP{1};
constexpr std::chrono::milliseconds COARSE_STEP{4};

// Waits out another connection's lock, as sqlite3_busy_timeout does with other sleeps, and says
// once, after a couple of seconds, what it waits for: a journal held for 30 s would otherwise be a
// silent pause.
struct BusyWait {
  int timeout_ms = 0;
  std::chrono::steady_clock::time_point started{};

  static int on_busy(void* context, int count) {
    auto* wait = static_cast<BusyWait*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) wait->started = now;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - wait->started);
    if (waited.count() >= wait->timeout_ms) return 0;
    if (waited >= BUSY_NOTICE_AFTER && !busy_wait_announced.exchange(true)) {
      std::fprintf(stderr, "corvel-dingtalk: waiting for the journal: another process holds its lock (up to %d s)\n",
                   wait->timeout_ms / 1000);
    }
    const auto step = waited < FINE_WAIT ? FINE_STEP : COARSE_STEP;
    std::this_thread::sleep_for(std::min(step, std::chrono::milliseconds(wait->timeout_ms) - waited));
    return 1;
  }
};

class SqliteConnection final : public ConnectionEngine {
 public:
  explicit SqliteConnection(sqlite3* handle) : handle_(handle) {}

  Backend backend() const override { return Backend::SQLite; }

  std::expected<void, std::string> execute(const char* sql) override {
    char* message = nullptr;
    if (sqlite3_exec(handle(), sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
    contended_ = busy_or_locked(handle());
    std::string error = message != nullptr ? message : sqlite3_errmsg(handle());
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }

  std::expected<std::unique_ptr<StatementEngine>, std::string> prepare(std::string_view sql) override {
    if (sql.size() > INT_MAX) return std::unexpected("statement too long");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
      contended_ = busy_or_locked(handle());
      return std::unexpected(std::string(sqlite3_errmsg(handle())));
    }
    return std::make_unique<SqliteStatement>(handle(), statement, contended_);
  }

  std::expected<void, std::string> begin(TransactionKind kind) override {
    return execute(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  }

  void set_busy_timeout(int milliseconds) override {
    busy_.timeout_ms = milliseconds;
    if (milliseconds <= 0) {
      sqlite3_busy_handler(handle(), nullptr, nullptr);
    } else {
      sqlite3_busy_handler(handle(), &BusyWait::on_busy, &busy_);
    }
  }
  std::expected<void, std::string> refuse_writes() override { return execute("PRAGMA query_only = ON"); }
  // A local file: the busy timeout is its only wait, and the caller sets that.
  void bound_waits_by(std::optional<std::chrono::steady_clock::time_point>) override {}
  std::int64_t changes() const override { return sqlite3_changes64(handle()); }
  bool in_transaction() const override { return sqlite3_get_autocommit(handle()) == 0; }
  bool connection_lost() const override { return false; }
  void keep_up_apart() override {
    if (!checkpointer_) checkpointer_ = std::make_unique<WalCheckpointer>(handle(), sqlite3_db_filename(handle(), "main"));
  }

  bool lock_contended() const override { return contended_; }

  sqlite3* handle() const { return handle_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }
  };
  std::unique_ptr<sqlite3, Close> handle_;
  BusyWait busy_;
  std::unique_ptr<WalCheckpointer> checkpointer_;  // after the handle: stops before it closes
  bool contended_ = false;  // set by each failure, so that a rollback after it leaves it
};

constexpr std::chrono::milliseconds WAL_SWITCH_RETRY{5};

// SQLite answers the pragma with the mode it ended up in; a file it cannot switch (an in-memory
// or read-only one, or one another connection holds in rollback mode) keeps its old mode silently.
// Two connections switching a new file at once can deadlock on its lock, and SQLite then answers
// "locked" to one of them without waiting: that one tries again, within the busy timeout.
std::expected<void, std::string> enable_wal(Database& database, sqlite3* handle, int busy_timeout_ms) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    auto pragma = database.prepare("PRAGMA journal_mode=WAL");
    if (!pragma) return std::unexpected(std::move(pragma.error()));
    auto row = pragma->step();
    if (!row) {
      const bool busy = (sqlite3_errcode(handle) & 0xff) == SQLITE_BUSY;
      if (busy && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(WAL_SWITCH_RETRY);
        continue;
      }
      return std::unexpected(std::move(row.error()));
    }
    const std::string mode = *row ? pragma->column_text(0).value_or("") : "";
    if (mode != "wal") return std::unexpected("the journal mode stayed \"" + mode + "\"");
    return {};
  }
}

// Short runs keep the -wal and -shm files instead of creating and deleting them each time. With a
// size limit set, the last connection to close still checkpoints and then empties the WAL, so the
// next run finds no old frames to scan; during a run the limit is far above what the WAL reaches.
constexpr const char* KEEP_WAL_SMALL = "PRAGMA journal_size_limit = 67108864";

std::expected<void, std::string> keep_wal_files(Database& database, sqlite3* handle) {
  int keep = 1;
  if (int code = sqlite3_file_control(handle, "main", SQLITE_FCNTL_PERSIST_WAL, &keep); code != SQLITE_OK) {
    return std::unexpected(sqlite3_errstr(code));
  }
  return database.execute(KEEP_WAL_SMALL);
}

}  // namespace

std::expected<Database, std::string> open_sqlite(const std::filesystem::path& path, int flags) {
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (code != SQLITE_OK) {
    std::string error = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(error));
  }
  return Database(std::make_unique<SqliteConnection>(handle));
}

std::expected<Database, std::string> open_sqlite_journal(const std::filesystem::path& path, int busy_timeout_ms) {
  auto database =
      open_sqlite(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!database) return std::unexpected("opening " + path.string() + ": " + database.error());
  sqlite3* handle = static_cast<SqliteConnection&>(database->engine()).handle();
  sqlite3_extended_result_codes(handle, 1);
  database->set_busy_timeout(busy_timeout_ms);
  if (auto wal = enable_wal(*database, handle, busy_timeout_ms); !wal) return std::unexpected("enabling WAL: " + wal.error());
  if (auto kept = keep_wal_files(*database, handle); !kept) return std::unexpected("keeping the WAL: " + kept.error());
  return database;
}

}  // namespace corvel_dingtalk::sql
