#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "journal/database.hpp"

// Many rows of one table in one INSERT: on PostgreSQL each statement is a round trip, so a batch
// of messages costs a few statements instead of one or two per message; on SQLite it saves a
// step and a reset per row. On SQLite a batch goes in statements of a power of two rows each, at
// most MAX_ROWS, so that a connection keeps only a few of them prepared. On PostgreSQL the rows go
// as one array a column (`INSERT … SELECT * FROM unnest($1::text[], …)`), a statement of a few
// parameters whatever the number of rows: the server parses and plans it in a fraction of what a
// VALUES list of thousands of parameters took, which was most of its time in a burst.
namespace corvel_dingtalk::sql {

// One value of a row: NULL, an integer, or text that the caller keeps alive until the insert ends.
using Value = std::variant<std::monostate, std::int64_t, std::string_view>;

inline Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(std::string_view(*text)) : Value();
}

class RowInsert {
 public:
  static constexpr std::size_t MAX_ROWS = 256;

  // `head` is the statement up to the rows, naming the columns ("INSERT INTO t (a, b)"); `types`
  // each column's kind, one letter a column ('t' text, 'i' integer); `tail` what follows the rows
  // (a conflict clause, RETURNING). All three literals.
  constexpr RowInsert(const char* head, std::string_view types, const char* tail)
      : head_(head), types_(types), tail_(tail) {}
  RowInsert(const RowInsert&) = delete;
  RowInsert& operator=(const RowInsert&) = delete;

  int columns() const { return static_cast<int>(types_.size()); }

  // Inserts the rows whose values `values` holds one after the other (`columns()` each), in their
  // order; `returned` sees each row that the statement's RETURNING clause gives.
  std::expected<void, std::string> run(Database& database, std::span<const Value> values,
                                       const std::function<void(const Statement&)>& returned = {}) const;

 private:
  static constexpr std::size_t SIZES = 9;  // 1, 2, 4, …, MAX_ROWS rows
  static_assert(std::size_t{1} << (SIZES - 1) == MAX_ROWS);

  std::expected<void, std::string> run_values(Database& database, std::span<const Value> values,
                                              const std::function<void(const Statement&)>& returned) const;
  std::expected<void, std::string> run_arrays(Database& database, std::span<const Value> values,
                                              const std::function<void(const Statement&)>& returned) const;

  // The statement texts, made once and kept for the life of the process, since a connection's
  // cache of prepared statements is keyed by them: for 2^`size` rows of VALUES, and with arrays.
  const char* text(std::size_t size) const;
  const char* array_text() const;

  const char* head_;
  std::string_view types_;
  const char* tail_;
  mutable std::array<std::once_flag, SIZES> made_;
  mutable std::array<std::string, SIZES> texts_;
  mutable std::once_flag array_made_;
  mutable std::string array_text_;
};

}  // namespace corvel_dingtalk::sql
