#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "journal/database.hpp"

// A run's journal through a listener's relay on this host (relay_server.hpp): the listener's
// connection to the PostgreSQL server is already made and logged in, so the run neither loads the
// client library nor waits for a login. What a run sees is what a connection of its own would
// give: the same statements, results and errors, transactions that roll back when the run ends.
//
// A relay lost outside a transaction is replaced before the next statement, by another relay or a
// connection of the run's own; inside one, every statement fails until the transaction ends, as on
// a connection the server dropped.
namespace corvel_dingtalk::relay {

struct RelayedJournal {
  sql::Database database;
  std::string name;  // the journal as it may be shown (describe_postgres)
};

// A session with one of the relays in `directory` that serves the database `conninfo` names, or
// none when no relay there does (no listener runs here, or one for another journal).
// `patience_seconds` bounds each call, as it bounds a statement on a connection of the run's own.
std::optional<RelayedJournal> open_relayed(const std::filesystem::path& directory, const std::string& conninfo,
                                           int patience_seconds);

}  // namespace corvel_dingtalk::relay
