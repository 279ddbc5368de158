#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "journal/database.hpp"

// What a run on this host asks of a listener's journal relay (relay_server.hpp), and what it gets
// back: the journal's own calls, as values that can cross a socket. A statement is sent whole, with
// its parameters, when it is first stepped, and every row it gives comes back in one reply, as
// PostgreSQL's client library hands over a result.
namespace corvel_dingtalk::relay {

enum class Call : std::uint8_t { Hello = 1, Execute, Begin, BusyTimeout, Query };

struct Parameter {
  enum class Type : std::uint8_t { Null, Integer, Text };
  Type type = Type::Null;
  std::int64_t integer = 0;
  std::string text;
};

struct Request {
  Call call = Call::Execute;
  // Hello: the key of the journal the run means (journal_key()); Execute and Query: the SQL.
  std::string text;
  // Hello: the relay's protocol version; Begin: the transaction kind; BusyTimeout: milliseconds.
  std::int64_t number = 0;
  std::vector<Parameter> parameters;  // Query: ?1 first
};

struct Reply {
  std::optional<std::string> error;  // the database's own error text, on one line
  bool in_transaction = false;
  std::int64_t changes = 0;
  std::string text;  // Hello: the journal's name as it may be shown
  int columns = 0;
  std::vector<std::optional<std::string>> cells;  // Query: row after row, NULL as none
};

// Runs one call other than Hello on `database`, as the relay does for a run and a run does for
// itself once no relay is left.
Reply answer(sql::Database& database, const Request& request);

// What a run and a relay compare to know they mean the same database: a digest of the connection
// string and of the PG… environment variables that libpq reads beside it (a host or password can
// come from there), so that nothing of either is sent.
std::string journal_key(const std::string& conninfo);

}  // namespace corvel_dingtalk::relay
