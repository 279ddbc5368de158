#include "journal/row_insert.hpp"

#include <bit>
#include <utility>
#include <vector>

namespace corvel_dingtalk::sql {
namespace {

std::expected<void, std::string> bind(Statement& statement, int index, const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return statement.bind(index, *number);
  if (const auto* text = std::get_if<std::string_view>(&value)) return statement.bind(index, *text);
  return statement.bind(index, std::optional<std::string>());
}

// One element of a PostgreSQL array literal: NULL bare, a number as it is, text always in double
// quotes with its quotes and backslashes escaped, so that no text ("NULL", braces, commas,
// spaces) can be read as anything but itself.
void append_element(std::string& literal, const Value& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    literal += std::to_string(*number);
  } else if (const auto* text = std::get_if<std::string_view>(&value)) {
    literal += '"';
    for (char c : *text) {
      if (c == '"' || c == '\\') literal += '\\';
      literal += c;
    }
    literal += '"';
  } else {
    literal += "NULL";
  }
}

// Steps a bound statement through the rows its RETURNING gives, then resets it, which releases
// its hold on the table before the caller goes on.
std::expected<void, std::string> step_through(Statement& insert, const std::function<void(const Statement&)>& returned) {
  for (;;) {
    auto row = insert.step();
    if (!row) {
      insert.reset();
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) break;
    if (returned) returned(insert);
  }
  insert.reset();
  return {};
}

}  // namespace

const char* RowInsert::text(std::size_t size) const {
  std::call_once(made_[size], [this, size] {
    std::string& sql = texts_[size];
    sql = std::string(head_) + " VALUES";
    int parameter = 0;
    for (std::size_t row = 0; row < (std::size_t{1} << size); ++row) {
      sql += row == 0 ? " (" : ", (";
      for (int column = 0; column < columns(); ++column) {
        if (column > 0) sql += ", ";
        sql += '?';
        sql += std::to_string(++parameter);
      }
      sql += ')';
    }
    sql += tail_;
  });
  return texts_[size].c_str();
}

const char* RowInsert::array_text() const {
  std::call_once(array_made_, [this] {
    std::string& sql = array_text_;
    sql = std::string(head_) + " SELECT * FROM unnest(";
    for (int column = 0; column < columns(); ++column) {
      if (column > 0) sql += ", ";
      sql += '?';
      sql += std::to_string(column + 1);
      sql += types_[static_cast<std::size_t>(column)] == 'i' ? "::bigint[]" : "::text[]";
    }
    sql += ')';
    sql += tail_;
  });
  return array_text_.c_str();
}

std::expected<void, std::string> RowInsert::run(Database& database, std::span<const Value> values,
                                                const std::function<void(const Statement&)>& returned) const {
  if (values.empty()) return {};
  if (database.backend() == Backend::PostgreSQL) return run_arrays(database, values, returned);
  return run_values(database, values, returned);
}

std::expected<void, std::string> RowInsert::run_values(Database& database, std::span<const Value> values,
                                                       const std::function<void(const Statement&)>& returned) const {
  const auto width = static_cast<std::size_t>(columns());
  while (!values.empty()) {
    const std::size_t rows = std::min(values.size() / width, MAX_ROWS);
    const auto size = static_cast<std::size_t>(std::bit_width(rows) - 1);  // the largest power of two within
    const std::size_t count = (std::size_t{1} << size) * width;
    auto statement = database.cached(text(size));
    if (!statement) return std::unexpected(std::move(statement.error()));
    Statement& insert = **statement;
    for (std::size_t i = 0; i < count; ++i) {
      if (auto bound = bind(insert, static_cast<int>(i + 1), values[i]); !bound) return bound;
    }
    if (auto done = step_through(insert, returned); !done) return done;
    values = values.subspan(count);
  }
  return {};
}

// unnest gives the arrays' elements row by row, in their order, so the rows go in as they came.
std::expected<void, std::string> RowInsert::run_arrays(Database& database, std::span<const Value> values,
                                                       const std::function<void(const Statement&)>& returned) const {
  const auto width = static_cast<std::size_t>(columns());
  std::vector<std::string> arrays(width, "{");
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string& literal = arrays[i % width];
    if (literal.size() > 1) literal += ',';
    append_element(literal, values[i]);
  }
  auto statement = database.cached(array_text());
  if (!statement) return std::unexpected(std::move(statement.error()));
  Statement& insert = **statement;
  for (std::size_t column = 0; column < width; ++column) {
    arrays[column] += '}';
    if (auto bound = insert.bind(static_cast<int>(column + 1), std::string_view(arrays[column])); !bound) return bound;
  }
  return step_through(insert, returned);
}

}  // namespace corvel_dingtalk::sql
