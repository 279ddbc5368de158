#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "journal/database.hpp"

// Moving a fleet's SQLite journal into a PostgreSQL one: every row of every table, in the order
// the messages arrived, and what `inbox` had handed out (the rows up to the file's cursor) marked
// claimed. Rows the target already holds are left as they are, so a copy can be repeated.
namespace corvel_dingtalk {

struct CopiedMessages {
  std::size_t added = 0;
  std::size_t already_there = 0;
};

// Copies `file` (a SQLite journal) into `into` (a PostgreSQL journal) in one transaction.
std::expected<CopiedMessages, std::string> copy_journal(sql::Database& file, sql::Database& into);

}  // namespace corvel_dingtalk
