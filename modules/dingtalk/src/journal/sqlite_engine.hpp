#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "journal/database.hpp"

namespace corvel_dingtalk::sql {

// Opens (flags as for sqlite3_open_v2). A handle SQLite returns together with an error is closed
// here, so a failed open leaves nothing behind.
std::expected<Database, std::string> open_sqlite(const std::filesystem::path& path, int flags);

// Opens a journal file for reading and writing by several processes at once: write-ahead
// logging, its files kept between runs, and a wait of `busy_timeout_ms` for another writer.
std::expected<Database, std::string> open_sqlite_journal(const std::filesystem::path& path, int busy_timeout_ms);

}  // namespace corvel_dingtalk::sql
