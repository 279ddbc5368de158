#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "journal/database.hpp"

// The dispatch cursor: the rowid of the last `messages` row `inbox` has handed out, kept as
// decimal text under "dispatch_cursor" in the journal's `meta` table. Each robot has its own,
// over its own rows: the unnamed robot's is "dispatch_cursor", robot ops's "dispatch_cursor:ops".
namespace corvel_dingtalk {

// The `meta` key of `robot`'s cursor.
std::string cursor_key(std::string_view robot);

// Not a robot: the cursor of `inbox --all-robots`, "dispatch_cursor:*". Every row up to it is at or
// before its own robot's cursor, so a run for every robot reads only the rows past it.
inline constexpr std::string_view EVERY_ROBOT = "*";

// Every robot's stored cursor, by robot ("" for the unnamed one), as read_cursor reads each.
std::map<std::string, std::int64_t, std::less<>> read_cursors(sql::Database& database);

// The decimal text of a cursor: an optional '+' or '-', then digits only, within 64 bits.
std::optional<std::int64_t> parse_cursor(std::string_view text);

// The stored cursor. A missing key, an unreadable value or text that is not a cursor all read
// as 0, so a damaged cursor hands everything out again rather than losing messages.
std::int64_t read_cursor(sql::Database& database, std::string_view robot = {});

// Stores the cursor, adding the key when missing; the error is the database's own text.
std::expected<void, std::string> write_cursor(sql::Database& database, std::int64_t cursor,
                                              std::string_view robot = {});

// How long advancing the cursor waits for another writer's lock: as long as the program's other
// bounded steps. listen and send hold the lock for milliseconds; only a stuck outside process
// holds it longer, and giving up means handing the same messages out again.
constexpr std::chrono::milliseconds CURSOR_PATIENCE = std::chrono::seconds(30);

// Stores the cursor after `printed` messages were written out, waiting up to `patience` for the
// journal's write lock (the connection keeps that busy timeout). The error is "advancing the
// cursor: {error}", followed, when messages were printed, by " — the {n} messages just printed were
// not marked as handed out and will come again".
std::expected<void, std::string> advance_cursor(sql::Database& database, std::int64_t cursor, std::size_t printed,
                                                std::chrono::milliseconds patience = CURSOR_PATIENCE);

// The same for several robots' cursors (by robot), all in one transaction.
std::expected<void, std::string> advance_cursors(sql::Database& database,
                                                 const std::map<std::string, std::int64_t, std::less<>>& cursors,
                                                 std::size_t printed,
                                                 std::chrono::milliseconds patience = CURSOR_PATIENCE);

// `error` followed by what it means for the `printed` lines a run just wrote: they were not
// marked as handed out and will come again.
std::string not_handed_out(std::string error, std::size_t printed);

}  // namespace corvel_dingtalk
