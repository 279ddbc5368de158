#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>

// The DingTalk ids of the messages in a journal, read straight from the file (no program code), for
// the benchmarks that check what `listen` stored.
inline std::set<std::string> journaled(const std::filesystem::path& journal) {
  std::set<std::string> ids;
  sqlite3* database = nullptr;
  if (sqlite3_open_v2(journal.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(database, "SELECT platform_id FROM messages", -1, &select, nullptr);
    while (select && sqlite3_step(select) == SQLITE_ROW) {
      ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    }
    sqlite3_finalize(select);
  }
  sqlite3_close(database);
  return ids;
}
