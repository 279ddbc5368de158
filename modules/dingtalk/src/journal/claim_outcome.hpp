#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "journal/database.hpp"

// A PostgreSQL claim whose COMMIT went unanswered (a server restart, a failover, the network): it
// may have committed or not. Each claim marks its rows with an id of its own (`claim_id`), so the
// run can ask, on a new connection, whose claim marked one of its rows, and say what is true.
namespace corvel_dingtalk {

// What `inbox` says after the claim `claim_id`, which marked the row `rowid` among others and
// printed `printed` lines, lost its COMMIT with `error` (the step's text). The database is asked
// for at most 5 s: when the claim committed, the messages were handed out, which standard error is
// told as a warning, and the result is `printed`; when it did not, the error says they come again;
// when the database cannot be asked, the error says so and gives the query that tells.
std::expected<std::size_t, std::string> after_lost_commit(sql::Database& database, const std::string& error,
                                                          std::int64_t rowid, const std::string& claim_id,
                                                          std::size_t printed);

}  // namespace corvel_dingtalk
