#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "journal/sqlite.hpp"

// The dispatch cursor: the rowid of the last `messages` row `inbox` has handed out, kept as
// decimal text under "dispatch_cursor" in the journal's `meta` table.
namespace corvel_dingtalk {

// The decimal text of a cursor: an optional '+' or '-', then digits only, within 64 bits.
std::optional<std::int64_t> parse_cursor(std::string_view text);

// The stored cursor. A missing key, an unreadable value or text that is not a cursor all read
// as 0, so a damaged cursor hands everything out again rather than losing messages.
std::int64_t read_cursor(sqlite::Database& database);

// Stores the cursor, adding the key when missing; the error is the database's own text.
std::expected<void, std::string> write_cursor(sqlite::Database& database, std::int64_t cursor);

}  // namespace corvel_dingtalk
