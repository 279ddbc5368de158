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

namespace {

constexpr std::string_view CURSOR_KEY = "dispatch_cursor";

}  // namespace

std::string cursor_key(std::string_view robot) {
  std::string key(CURSOR_KEY);
  if (!robot.empty()) key.append(":").append(robot);
  return key;
}

// Kept prepared: a waiting `inbox` reads the cursor at every change of the journal.
std::int64_t read_cursor(sql::Database& database, std::string_view robot) {
  auto cached = database.cached("SELECT value FROM meta WHERE key = ?1");
  if (!cached) return 0;
  sql::Statement& statement = **cached;
  const std::string key = cursor_key(robot);
  std::int64_t cursor = 0;
  if (statement.bind(1, std::string_view(key))) {
    auto row = statement.step();
    if (row && *row) cursor = parse_cursor(statement.column_text(0).value_or("")).value_or(0);
  }
  statement.reset();
  return cursor;
}

std::map<std::string, std::int64_t, std::less<>> read_cursors(sql::Database& database) {
  std::map<std::string, std::int64_t, std::less<>> cursors;
  // substr, not LIKE: '_' is a wildcard there, and meta's keys compare byte by byte.
  auto statement = database.prepare(
      "SELECT key, value FROM meta WHERE key = 'dispatch_cursor' OR substr(key, 1, 16) = 'dispatch_cursor:'");
  if (!statement) return cursors;
  for (;;) {
    auto row = statement->step();
    if (!row || !*row) return cursors;
    const std::string key = statement->column_text(0).value_or("");
    const std::string robot = key.size() > CURSOR_KEY.size() ? key.substr(CURSOR_KEY.size() + 1) : "";
    cursors[robot] = parse_cursor(statement->column_text(1).value_or("")).value_or(0);
  }
}

std::expected<void, std::string> write_cursor(sql::Database& database, std::int64_t cursor, std::string_view robot) {
  auto statement = database.prepare(
      "INSERT INTO meta (key, value) VALUES (?2, ?1)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::string text = std::to_string(cursor);
  const std::string key = cursor_key(robot);
  if (auto bound = statement->bind(1, std::string_view(text)); !bound) return bound;
  if (auto bound = statement->bind(2, std::string_view(key)); !bound) return bound;
  return statement->run();
}

std::expected<void, std::string> advance_cursor(sql::Database& database, std::int64_t cursor, std::size_t printed,
                                                std::chrono::milliseconds patience) {
  return advance_cursors(database, {{"", cursor}}, printed, patience);
}

std::expected<void, std::string> advance_cursors(sql::Database& database,
                                                 const std::map<std::string, std::int64_t, std::less<>>& cursors,
                                                 std::size_t printed, std::chrono::milliseconds patience) {
  database.set_busy_timeout(static_cast<int>(patience.count()));
  const auto failed = [printed](const std::string& error) {
    return std::unexpected(not_handed_out("advancing the cursor: " + error, printed));
  };
  std::optional<sql::Transaction> together;
  if (cursors.size() > 1) {
    auto begun = sql::Transaction::begin(database, sql::Transaction::Kind::Immediate);
    if (!begun) return failed(begun.error());
    together.emplace(std::move(*begun));
  }
  for (const auto& [robot, cursor] : cursors) {
    if (auto written = write_cursor(database, cursor, robot); !written) return failed(written.error());
  }
  if (together) {
    if (auto committed = together->commit(); !committed) return failed(committed.error());
  }
  return {};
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
