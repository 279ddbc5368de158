#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "journal/database.hpp"
#include "journal/journal_watch.hpp"

namespace corvel_dingtalk {

// Sleeps until the journal may hold what a run waits for (an answer, a stop): on SQLite until
// the journal changes; on PostgreSQL, whose listeners commit on any host, until one announces a
// commit (on the channel the stores use; `journal` must LISTEN there) or the connection is made
// again. False once the watch was stopped.
std::expected<bool, std::string> sleep_until_changed(sql::Database& journal, JournalWatch& watch, bool postgres,
                                                     std::chrono::steady_clock::time_point deadline);

}  // namespace corvel_dingtalk
