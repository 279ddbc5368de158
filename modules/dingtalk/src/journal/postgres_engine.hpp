#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "journal/database.hpp"
#include "journal/postgres_conninfo.hpp"

namespace corvel_dingtalk::sql {

// Connects to a PostgreSQL database named by a libpq connection string or URI. Connecting waits at
// most `patience_seconds` for each host (unless the string sets its own connect_timeout), every
// statement is cancelled by the server after as long, and the program waits for an answer at most a
// few seconds more, so that a server gone silent fails the statement instead of holding the run.
// TCP keepalives find a silent server under an idle connection. With a `deadline`, connecting and
// every later wait end by it, as after bound_waits_by.
//
// A connection the server dropped (a restart, an idle timeout, pg_terminate_backend) is made again
// before the next statement outside a transaction, so that a listener or a waiting run rides out
// a database restart; inside one, every statement fails until the transaction is ended.
//
// No text this returns or any statement's error shows the string's password (postgres_conninfo.hpp).
std::expected<Database, std::string> open_postgres(
    const std::string& conninfo, int patience_seconds,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The channel a listener's store announces itself on, with the journal's schema as the payload:
// the trigger of the PostgreSQL schema (schema.cpp) notifies it when a store that added a received
// message commits.
inline constexpr const char* STORED_CHANNEL = "corvel_dingtalk_stored";

// What a run waiting for new messages (`inbox --wait`) does with its one connection: it LISTENs
// for the stores of this journal's schema, now and again after every reconnection, and waits on
// the connection's socket, so that it costs neither CPU nor a query while nothing comes.
std::expected<void, std::string> listen_for_stores(Database& database);

// The socket to wait on for readability; -1 when the connection is lost.
int notification_socket(Database& database);

// What the server sent since the last look, read without waiting.
enum class Arrival {
  Nothing,         // nothing of this journal (another schema's store, a notice)
  Stored,          // a store committed, or the connection was made again: worth a look
  ConnectionLost,  // the server dropped the connection; reconnect() makes it again
};
Arrival take_arrivals(Database& database);

// Notifies the waiting runs as a store would, at once: for rows freed by a claim that rolled back.
std::expected<void, std::string> announce_store(Database& database);

// Makes a lost connection again (once, bounded like connecting), with its LISTEN.
std::expected<void, std::string> reconnect(Database& database);

}  // namespace corvel_dingtalk::sql
