#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "journal/database.hpp"
#include "journal/journal_watch.hpp"

// How a run that waits on a PostgreSQL journal (`inbox --wait`, `ask`) sleeps: on its one
// connection, which LISTENs for the listeners' stores (their commits may be on any host and write
// no file here), so that nothing is asked of the database while nothing comes. A connection the
// server dropped is made again, tried every second for at most 30 s (or until the wait ends).
namespace corvel_dingtalk {

enum class StoreWait {
  Look,      // a store was announced, or the connection was made again (what it missed may be there)
  TimedOut,  // the deadline came
  Stopped,   // a stop request came
};

// Waits for the next announced store on `database`, which listen_for_stores() has set listening.
// An error: the connection could not be made again within its patience.
std::expected<StoreWait, std::string> wait_for_announced_store(sql::Database& database, JournalWatch& watch,
                                                               std::chrono::steady_clock::time_point deadline);

}  // namespace corvel_dingtalk
