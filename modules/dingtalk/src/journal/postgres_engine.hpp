#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "journal/database.hpp"

namespace corvel_dingtalk::sql {

// Connects to a PostgreSQL database named by a libpq connection string or URI. Connecting waits at
// most `patience_seconds` (unless the string sets its own connect_timeout), and every statement
// is cancelled after as long. A connection the server dropped is made again before the next
// statement outside a transaction, so a listener rides out a database restart.
std::expected<Database, std::string> open_postgres(const std::string& conninfo, int patience_seconds);

// Whether `text` names a PostgreSQL database: a postgresql:// or postgres:// URI, or key=value pairs.
bool is_postgres_conninfo(std::string_view text);

// The server and database a connection string names, as "postgresql://{host}:{port}/{dbname}",
// with no user or password: what may be shown.
std::string describe_postgres(const std::string& conninfo);

}  // namespace corvel_dingtalk::sql
