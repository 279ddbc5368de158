#include "journal/database.hpp"

#include <charconv>
#include <utility>

namespace corvel_dingtalk::sql {

std::int64_t int64_of_text(const std::optional<std::string>& text) {
  if (!text || text->empty() || *text == "f") return 0;
  if (*text == "t") return 1;
  std::int64_t value = 0;
  std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

Database::Database(std::unique_ptr<ConnectionEngine> engine) : engine_(std::move(engine)) {}

std::expected<void, std::string> Database::execute(const char* sql) { return engine_->execute(sql); }

std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
  auto prepared = engine_->prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return Statement(std::move(*prepared));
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

std::expected<void, std::string> Statement::bind(int index, const std::optional<std::string>& value) {
  if (!value) return engine_->bind_null(index);
  return bind(index, std::string_view(*value));
}

std::expected<void, std::string> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

std::expected<Transaction, std::string> Transaction::begin(Database& database, Kind kind) {
  auto begun = database.engine().begin(kind);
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

}  // namespace corvel_dingtalk::sql
