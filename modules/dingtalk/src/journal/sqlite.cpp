#include "journal/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace corvel_dingtalk::sqlite {

void Database::Close::operator()(sqlite3* handle) const { sqlite3_close_v2(handle); }

Database::Database(sqlite3* handle) : handle_(handle) {}

std::expected<Database, std::string> Database::open(const std::filesystem::path& path, int flags) {
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (code != SQLITE_OK) {
    std::string error = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(error));
  }
  return Database(handle);
}

std::expected<void, std::string> Database::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(handle(), sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string error = message != nullptr ? message : error_message();
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
  if (sql.size() > INT_MAX) return std::unexpected("statement too long");
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(error_message());
  }
  return Statement(handle(), statement);
}

std::expected<Statement*, std::string> Database::cached(const char* sql) {
  auto found = cache_.find(sql);
  if (found == cache_.end()) {
    auto prepared = prepare(sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    found = cache_.emplace(sql, std::make_unique<Statement>(std::move(*prepared))).first;
  }
  Statement& statement = *found->second;
  statement.reset();
  return &statement;
}

void Database::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(handle(), milliseconds); }

std::int64_t Database::changes() const { return sqlite3_changes64(handle()); }

std::string Database::error_message() const { return sqlite3_errmsg(handle()); }

void Statement::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Statement::Statement(sqlite3* database, sqlite3_stmt* statement)
    : database_(database), statement_(statement) {}

std::expected<void, std::string> Statement::checked(int code) const {
  if (code == SQLITE_OK) return {};
  return std::unexpected(std::string(sqlite3_errmsg(database_)));
}

std::expected<void, std::string> Statement::bind(int index, std::int64_t value) {
  return checked(sqlite3_bind_int64(statement_.get(), index, value));
}

std::expected<void, std::string> Statement::bind(int index, std::string_view value) {
  return checked(sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, std::string> Statement::bind(int index, const std::optional<std::string>& value) {
  if (!value) return checked(sqlite3_bind_null(statement_.get(), index));
  return bind(index, std::string_view(*value));
}

std::expected<bool, std::string> Statement::step() {
  switch (sqlite3_step(statement_.get())) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(std::string(sqlite3_errmsg(database_)));
  }
}

std::expected<void, std::string> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

std::optional<std::string> Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_.get(), column);
  if (text == nullptr) return std::nullopt;
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::expected<Transaction, std::string> Transaction::begin(Database& database, Kind kind) {
  auto begun = database.execute(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) return std::unexpected(std::move(begun.error()));
  return Transaction(database);
}

Transaction::Transaction(Transaction&& other) noexcept
    : database_(std::exchange(other.database_, nullptr)) {}

Transaction::~Transaction() {
  if (database_ != nullptr) (void)database_->execute("ROLLBACK");
}

std::expected<void, std::string> Transaction::commit() {
  auto committed = database_->execute("COMMIT");
  // A COMMIT that fails on a busy lock leaves the transaction open; the destructor rolls it back.
  if (committed) database_ = nullptr;
  return committed;
}

}  // namespace corvel_dingtalk::sqlite
