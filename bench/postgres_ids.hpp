#pragma once

#include <libpq-fe.h>

#include <set>
#include <string>

// The DingTalk ids of the messages in a PostgreSQL journal, read straight from the database (no
// program code), for the benchmarks that check what `listen` stored.
inline std::set<std::string> journaled_in_postgres(const std::string& conninfo) {
  std::set<std::string> ids;
  PGconn* connection = PQconnectdb(conninfo.c_str());
  if (PQstatus(connection) == CONNECTION_OK) {
    PGresult* rows = PQexec(connection, "SELECT platform_id FROM messages");
    for (int row = 0; PQresultStatus(rows) == PGRES_TUPLES_OK && row < PQntuples(rows); ++row) {
      ids.insert(PQgetvalue(rows, row, 0));
    }
    PQclear(rows);
  }
  PQfinish(connection);
  return ids;
}
