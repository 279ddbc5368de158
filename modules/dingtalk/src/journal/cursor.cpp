#include "journal/cursor.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace corvel_dingtalk {

std::optional<std::int64_t> parse_cursor(std::string_view text) {
  const bool plus = text.starts_with('+');
  const std::string_view number = plus ? text.substr(1) : text;  // from_chars takes '-', not '+'
  const std::string_view digits = !plus && number.starts_with('-') ? number.substr(1) : number;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digits.empty() || !std::ranges::all_of(digits, is_digit)) return std::nullopt;
  std::int64_t value = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc{}) {
    return std::nullopt;  // out of range
  }
  return value;
}

std::int64_t read_cursor(sqlite::Database& database) {
  auto statement = database.prepare("SELECT value FROM meta WHERE key = 'dispatch_cursor'");
  if (!statement) return 0;
  auto row = statement->step();
  if (!row || !*row) return 0;
  return parse_cursor(statement->column_text(0).value_or("")).value_or(0);
}

std::expected<void, std::string> write_cursor(sqlite::Database& database, std::int64_t cursor) {
  auto statement = database.prepare(
      "INSERT INTO meta (key, value) VALUES ('dispatch_cursor', ?1)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::string text = std::to_string(cursor);
  if (auto bound = statement->bind(1, std::string_view(text)); !bound) return bound;
  return statement->run();
}

}  // namespace corvel_dingtalk
