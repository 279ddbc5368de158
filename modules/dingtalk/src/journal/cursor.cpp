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

std::int64_t read_cursor(sql::Database& database) {
  auto statement = database.prepare("SELECT value FROM meta WHERE key = 'dispatch_cursor'");
  if (!statement) return 0;
  auto row = statement->step();
  if (!row || !*row) return 0;
  return parse_cursor(statement->column_text(0).value_or("")).value_or(0);
}

std::expected<void, std::string> write_cursor(sql::Database& database, std::int64_t cursor) {
  auto statement = database.prepare(
      "INSERT INTO meta (key, value) VALUES ('dispatch_cursor', ?1)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::string text = std::to_string(cursor);
  if (auto bound = statement->bind(1, std::string_view(text)); !bound) return bound;
  return statement->run();
}

std::expected<void, std::string> advance_cursor(sql::Database& database, std::int64_t cursor, std::size_t printed,
                                                std::chrono::milliseconds patience) {
  database.set_busy_timeout(static_cast<int>(patience.count()));
  auto written = write_cursor(database, cursor);
  if (written) return {};
  return std::unexpected(not_handed_out("advancing the cursor: " + written.error(), printed));
}

std::string not_handed_out(std::string error, std::size_t printed) {
  if (printed == 1) {
    error += " \u2014 the 1 message just printed was not marked as handed out and will come again";
  } else if (printed > 1) {
    error += " \u2014 the " + std::to_string(printed) +
             " messages just printed were not marked as handed out and will come again";
  }
  return error;
}

}  // namespace corvel_dingtalk
